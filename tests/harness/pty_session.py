"""A program on a pseudo-terminal, typed at and read from as a person at a
terminal would: shared by the terminal tests of every build.

The tests judge what a user or the terminal shows: the screen, the
terminal's settings (the test's side of the pseudo-terminal shares them),
its input queue, what a program started next on it would read, and the
exit status; and, from /proc, whether the program is asleep, stopped or
gone, and which signals it has not yet taken.  Never which system call it
sleeps in."""

import ctypes
import errno
import fcntl
import functools
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest


from .expected import CLOSING_PROMPT

DEADLINE = 30  # seconds; only a hung or lost program gets anywhere near it

# Once one wait has run out its deadline (a hang), every later wait of the
# run gets this much instead: a program that hangs at every case costs
# seconds a case, not half a minute, and every case still runs and is
# judged, those that pass still passing.  (Where the machine is so loaded
# that a sound wait takes longer, the run has failed already, and the
# failure says that its deadline was cut.)
DEADLINE_AFTER_A_HANG = 3  # seconds

# What the first wait that ran out its deadline in this process was for,
# or None.
hang_seen = None

# The terminal's size, lines and columns: room for the whole dialogue and
# the longest error line.
SIZE = (50, 132)

JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_shell.py")


PR_SET_CHILD_SUBREAPER = 36  # prctl(2)


def adopt_orphans(adopt):
    """Makes this process, or no longer, the one that its orphaned
    descendants are handed to, as init is otherwise: it can then wait for a
    program whose parent has gone, and learn how it ended."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, int(adopt), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


# A child that blocks reading an empty pipe, for the probe below.
BLOCKED_IN_READ = [sys.executable, "-c", "import os; os.read(0, 1)"]


@functools.lru_cache(maxsize=None)
def process_states_unseen():
    """Why /proc cannot show whether a process is asleep, or None where it
    can.  Tried once, on a child of this test's own that blocks reading an
    empty pipe: every wait of the terminal tests looks for the program
    asleep (state S), and without it each would run to its deadline."""
    read_end, write_end = os.pipe()
    child = subprocess.Popen(BLOCKED_IN_READ, stdin=read_end)
    os.close(read_end)
    try:
        end = time.monotonic() + DEADLINE
        while True:
            try:
                with open(f"/proc/{child.pid}/stat") as stat:
                    state = stat.read().rsplit(")", 1)[1].split()[0]
            except OSError as error:
                return f"/proc/PID/stat cannot be read: {error.strerror}"
            if state == "S":
                return None
            if child.poll() is not None or time.monotonic() > end:
                return f"/proc/PID/stat never showed a child asleep in a read: state {state!r}"
            time.sleep(0.01)  # the pace of the look, not a wait for an outcome
    finally:
        os.close(write_end)
        child.wait()


class SeenThroughProc(unittest.TestCase):
    """Tests that watch the program through /proc (whether it is asleep,
    stopped or gone, and the signals it has not yet taken): skipped, with
    the reason, where /proc cannot show them."""

    @classmethod
    def setUpClass(cls):
        reason = process_states_unseen()
        if reason:
            raise unittest.SkipTest(reason)


def run_tests():
    """Runs the test cases of the calling script, each to its end: a case
    that fails leaves the others to run, and a program that hangs costs
    each wait little once one has run out (see DEADLINE_AFTER_A_HANG).
    Exits 77, CTest's skip, where everything that ran passed but some cases
    could not run (/proc that shows no process asleep, a missing shell or
    tool), and says why."""
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    reasons = sorted({part for _, reason in result.skipped for part in reason.split("; ")})
    if reasons:
        print(f"skipped: {'; '.join(reasons)}")
        sys.exit(77)


def deadline():
    """The seconds that the next wait may take: DEADLINE, or
    DEADLINE_AFTER_A_HANG once a wait has run out its own."""
    return DEADLINE if hang_seen is None else DEADLINE_AFTER_A_HANG


def ran_out(what, seconds):
    """Notes that a wait for `what` ran out its deadline of `seconds`, and
    gives what came, for its failure line."""
    global hang_seen
    if hang_seen is None:
        hang_seen = what
        return f"nothing of it in {seconds} s"
    return (f"nothing of it in {seconds} s, the deadline cut from {DEADLINE} s as an earlier "
            f"wait hung, for: the program {hang_seen}")


def wait_for(done, failure, what, look, screen=lambda: ""):
    """The one waiting loop of the terminal tests: runs `look()` (which
    reads the screen, or only lets time pass) until `done()`; fails as soon
    as `failure()` gives a reason, or at the deadline, with a Missed whose
    screen is `screen()`.  Nothing waits for a fixed time."""
    seconds = deadline()
    end = time.monotonic() + seconds
    while not done():
        reason = failure()
        if reason:
            raise Missed(what, reason, screen())
        if time.monotonic() > end:
            raise Missed(what, ran_out(what, seconds), screen(), deadline=True)
        look()


def signal_pending(pid, number):
    """Whether signal `number` has been sent to process `pid` and not yet
    taken by it."""
    with open(f"/proc/{pid}/status") as f:
        masks = [int(line.split()[1], 16) for line in f
                 if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(mask & (1 << (number - 1)) for mask in masks)


class JobStat:
    """What /proc/PID/stat says of a process as a job: its state letter,
    its process group, and the terminal's foreground process group."""

    def __init__(self, fields):
        self.state = fields[0]
        self.group = int(fields[2])
        self.foreground = int(fields[5])


def job_stat(pid):
    """The JobStat of process `pid`, or None where it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return JobStat(stat.read().rsplit(")", 1)[1].split())
    except OSError:
        return None


def process_state(pid):
    """The state letter of process `pid` (R, S, T, Z, ...), or "gone"."""
    stat = job_stat(pid)
    return stat.state if stat else "gone"


def is_stopped(pid):
    """Whether process `pid` is stopped by a signal, as job control stops
    it; False where it has gone."""
    return process_state(pid) == "T"


def asleep(pid):
    """Whether process `pid` is alive and asleep, waiting for something
    (state S): neither running, nor stopped, nor gone."""
    return process_state(pid) == "S"


def gone(pid):
    """Whether process `pid` has ended (a zombie not yet reaped counts)."""
    return process_state(pid) in ("Z", "X", "gone")


def held_off(pid, number):
    """Whether process `pid` has signal `number` pending, sent and not yet
    taken; False once it has gone."""
    try:
        return signal_pending(pid, number)
    except OSError:
        return False


def in_the_foreground(pid):
    """Whether process `pid` is in the terminal's foreground process group:
    the job that the terminal's keys go to."""
    stat = job_stat(pid)
    return stat is not None and stat.group == stat.foreground


def queued_input(fd):
    """How many bytes the terminal whose slave side is `fd` holds for its
    next reader: all of them where the line mode is off, the whole lines
    where it is on.  A write to the master reaches that queue a moment
    later, through the kernel's flip buffer; a poll of the slave side
    (here with no wait) moves what is on its way into the queue first, so
    that a count of 0 means that what was typed has been read (or
    dropped), not that it is still on its way."""
    select.select([fd], [], [], 0)
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def waits_at_the_key(screen, settings, pid):
    """Whether the program `pid` waits for its key, as a user at the
    terminal sees it: "Press Enter" in what the terminal showed (`screen`,
    bytes), the terminal's `settings` in the key mode, and the program
    asleep in the terminal's foreground.  The program sets the key mode and
    drops what was typed before it writes "Press Enter" itself, so that a
    key typed now counts."""
    return (CLOSING_PROMPT.encode() in screen and in_key_mode(settings) and asleep(pid)
            and in_the_foreground(pid))


class Missed(AssertionError):
    """A wait that failed: the screen as text, then one line of what was
    expected and what came instead.  `deadline`: whether nothing came
    before the deadline, rather than something that ends the wait."""

    def __init__(self, expected, came, screen, deadline=False):
        self.expected, self.came, self.screen, self.deadline = expected, came, screen, deadline
        self.line = f"expected: the program {expected}; came: {came}"
        shown = "".join(f"\n  | {line}" for line in screen.splitlines()) or " (empty)"
        super().__init__(f"the screen:{shown}\n{self.line}")


# The key wait seen in the key mode: what waits for it expect, in words.
KEY_WAIT = "waited for a key in the key mode"

# Why the key mode never came at an earlier wait for it in this process, or
# None.  A key wait that echoes, or that waits for a line end, never shows
# it: one wait runs out its deadline, and every later one fails at once.
key_mode_missed = None


def key_mode_wait(wait, settings):
    """Runs `wait(KEY_WAIT)`, which waits for the program to wait for its
    key in the key mode and raises a Missed where it does not; `settings()`
    gives the terminal's settings.  Where an earlier wait ran out its
    deadline with the terminal still echoing or in line mode, fails at
    once."""
    global key_mode_missed
    if key_mode_missed is not None:
        raise Missed(KEY_WAIT, f"no look taken, as an earlier wait saw {key_mode_missed}", "")
    try:
        wait(KEY_WAIT)
    except Missed as missed:
        if not missed.deadline:
            raise
        left_on = [name for name in ("ECHO", "ICANON")
                   if settings()[3] & getattr(termios, name)]
        if not left_on:  # the key mode was there; something else was not
            raise
        came = f"{missed.came}, the terminal with {' and '.join(left_on)} on"
        key_mode_missed = came
        raise Missed(KEY_WAIT, came, missed.screen, deadline=True) from None


def in_key_mode(settings):
    """Whether the terminal is out of line mode, as for the key wait: no
    echo, no line editing.  (That the keys the driver would act on reach the
    program is for the keys themselves to show.)"""
    return not settings[3] & (termios.ECHO | termios.ICANON)


def comparable(settings):
    """Terminal settings in one form: tcgetattr gives VMIN and VTIME as
    numbers where ICANON is off, as bytes where it is on."""
    control = [bytes([c]) if isinstance(c, int) else c for c in settings[6]]
    return settings[:6] + [control]


# The flags of the key mode and those a user may set with stty on the input
# side, by flag word: what a failure names where two settings differ.
NAMED_FLAGS = ((0, ("IGNCR", "ICRNL", "INLCR", "ISTRIP", "IXON")),
               (3, ("ECHO", "ICANON", "ISIG", "IEXTEN")))


def settings_told(settings, expected):
    """How `settings` differ from `expected`, in words for a failure line:
    the named flags that differ, each on or off as in `settings`."""
    if comparable(settings) == comparable(expected):
        return "those settings"
    told = [f"{name} {'on' if settings[field] & getattr(termios, name) else 'off'}"
            for field, names in NAMED_FLAGS for name in names
            if (settings[field] ^ expected[field]) & getattr(termios, name)]
    return "settings with " + (", ".join(told) or "other flags or characters")


def assert_settings(settings, expected, what):
    """Fails, in one line, where the terminal's `settings` are not `expected`,
    the settings that `what` names."""
    if comparable(settings) != comparable(expected):
        raise AssertionError(f"expected: {what}; came: {settings_told(settings, expected)}")


def pending_input(fd):
    """What a program started next on the terminal `fd` would read at once.
    The settings change with TCSANOW, which keeps what is queued (TCSAFLUSH,
    as tty.setraw uses, would throw it away before it is read)."""
    settings = termios.tcgetattr(fd)
    try:
        attrs = termios.tcgetattr(fd)
        attrs[3] &= ~(termios.ICANON | termios.ECHO)
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        return os.read(fd, 4096)
    finally:
        termios.tcsetattr(fd, termios.TCSANOW, settings)


def start_as_a_shell_would(ignore=()):
    """Gives the program every signal at its default action and none blocked,
    as a shell starts a command in the foreground, whatever this test was
    started with: a script's background job (`tools/test-all &`) inherits
    SIGINT and SIGQUIT ignored, and a program rightly keeps them so.  The
    signals in `ignore` are ignored, as nohup or a script leaves them."""
    for number in range(1, signal.NSIG):
        try:
            signal.signal(number, signal.SIG_IGN if number in ignore else signal.SIG_DFL)
        except (OSError, ValueError):  # SIGKILL, SIGSTOP, and numbers no signal has
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


class Session:
    """The program on a pseudo-terminal.  The test keeps the terminal's slave
    side open, to read its settings and what is left in its input."""

    def __init__(self, command, stdin=None, stdout=None, controlling=True, ignore=(),
                 pass_fds=(), env=None, cwd=None, size=SIZE):
        self.master, self.slave = pty.openpty()
        self.size = size
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", *size, 0, 0))
        self.before = self.settings()
        self.screen = b""
        # Whether the waits read what the program writes, as a terminal
        # does; off, the terminal has stopped reading (a stalled link, a
        # frozen emulator), and its output fills up.
        self.reading = True

        def take_terminal():
            start_as_a_shell_would(ignore)
            if controlling:
                fcntl.ioctl(2, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            command,
            stdin=stdin if stdin is not None else self.slave,
            stdout=stdout if stdout is not None else self.slave,
            stderr=self.slave,
            start_new_session=True,
            preexec_fn=take_terminal,
            pass_fds=pass_fds,
            env=env,
            cwd=cwd,
        )
        self.pid = self.process.pid  # of the program, where it is not a shell's job

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    def type(self, text):
        os.write(self.master, text.encode() if isinstance(text, str) else text)

    def watch(self, done, failure=lambda: None, what="happened"):
        """Reads the screen until `done()`; fails as soon as `failure()`
        gives a reason, or at the deadline, with a Missed (see wait_for).
        Where the terminal does not read (`reading` off), it only looks."""
        def look():
            if self.reading:
                self.read_some(0.01)
            else:
                time.sleep(0.01)  # the pace of the look, not a wait for an outcome

        wait_for(done, failure, what, look, self.screen_text)

    def expect(self, holds, expected):
        """Fails with a Missed where `holds` is false: the program was to
        have done `expected`, and what came is the screen's last line."""
        if not holds:
            lines = self.screen_text().splitlines() or [""]
            raise Missed(expected, f"the screen ends in {lines[-1]!r}", self.screen_text())

    def screen_text(self):
        """The screen as a person reads it, for a failure: drawn by pyte, or
        where this Python lacks it, the bytes with their escapes shown."""
        try:
            return self.shown()
        except ImportError:
            return self.screen.decode(errors="backslashreplace")

    def read_until(self, text):
        """Reads until the program has written `text`; returns all it wrote."""
        self.watch(lambda: text.encode() in self.screen, what=f"showed {text!r}")
        return self.screen.decode(errors="replace")

    def show(self, text):
        """Reads until the screen, as a terminal draws it, shows `text`."""
        self.watch(lambda: text in self.shown(), what=f"showed {text!r}")

    def shown(self):
        """The screen's text, as the terminal draws what came so far."""
        return Screen(self.screen, self.size).text()

    def read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError as error:  # EIO: the terminal has hung up
            if error.errno != errno.EIO:
                raise
            return False
        self.screen += chunk
        return bool(chunk)

    def drain(self):
        while self.read_some(0):
            pass
        return self.screen.decode(errors="replace")

    def settings(self):
        return comparable(termios.tcgetattr(self.slave))

    def ended(self):
        """Why waiting has failed, where the program has already ended."""
        if self.process.poll() is not None:
            return f"ended with {self.process.returncode} instead of waiting"
        return None

    def wait_until(self, condition, what):
        """Reads the screen while waiting for `condition()`; fails if the
        program ends first."""
        self.watch(condition, self.ended, what)

    def asleep(self):
        """Whether the program is alive and asleep (see asleep())."""
        return asleep(self.pid)

    def queued_input(self):
        """What the terminal holds for its next reader (see queued_input())."""
        return queued_input(self.slave)

    def wait_until_ended_without_reading(self, target="the terminal"):
        """Waits for the program to end; fails as soon as it changes the
        terminal's settings, as it would to read a key there (`target`
        names where the key would come from).  That it read nothing there in
        line mode either, the test judges by what it typed beyond what the
        program takes: it is left for the next program (pending_input)."""
        self.watch(lambda: self.process.poll() is not None,
                   lambda: (self.settings() != self.before
                            and f"took {target} for a key: the settings changed"),
                   "ended")

    def wait_until_reading(self, target="the terminal"):
        """Waits until the program waits for input typed at the terminal
        (`target` names it): asleep, with every whole line typed so far
        taken from the terminal's input."""
        self.wait_until_typed_taken(f"waited for input on {target}")

    def wait_until_typed_taken(self, what):
        """Waits until the program has read what was typed and sleeps
        again: the terminal's input queue is empty, and the program asleep.
        In the key mode, so the first piece of a key is known to be read."""
        self.wait_until(lambda: self.queued_input() == 0 and self.asleep(), what)

    def wait_for_key_wait(self):
        """Waits until the program waits for its key, with the terminal in
        the key mode (see key_mode_wait)."""
        self.read_until(CLOSING_PROMPT)
        key_mode_wait(lambda what: self.wait_until(self.in_key_wait, what), self.settings)

    def in_key_wait(self):
        """Whether the program waits for its key, as a user sees it (see
        waits_at_the_key)."""
        return waits_at_the_key(self.screen, self.settings(), self.pid)

    def exit_status(self):
        """The program's status once it has ended, as Popen gives it; the
        screen is read meanwhile, so that the program never waits to write."""
        self.watch(lambda: self.process.poll() is not None, what="ended")
        self.drain()
        return self.process.returncode

    def wait_for_adopted(self, pid):
        """Waits for process `pid`, which this process has adopted (see
        adopt_orphans), to end; returns its status as Popen gives it."""
        status = []

        def reaped():
            changed, found = os.waitpid(pid, os.WNOHANG)
            if changed:
                status.append(os.waitstatus_to_exitcode(found))
            return bool(status)

        self.watch(reaped, what=f"ended ({pid})")
        return status[0]

    def wait_for_settings(self, settings, what):
        """Waits until the terminal has `settings`: a program that puts them
        back after its own end may do so a moment later."""
        self.watch(lambda: self.settings() == settings, what=what)

    def pending_input(self):
        return pending_input(self.slave)


class JobShell:
    """The program as a job of a job-control shell (job_shell.py), which
    leads the session on the pseudo-terminal: the test tells the shell what
    to do with the job and reads what became of it."""

    def __init__(self, command, where, *options, stdin=None, stdout=None):
        control_read, self.control = os.pipe()
        self.reports, report_write = os.pipe()
        os.set_blocking(self.reports, False)
        self.session = Session(
            [sys.executable, JOB_SHELL, str(control_read), str(report_write), where, *options,
             *command],
            stdin=stdin, stdout=stdout, pass_fds=(control_read, report_write))
        os.close(control_read)
        os.close(report_write)
        self.heard = b""
        self.session.pid = int(self.expect("started")[1])

    def close(self):
        try:
            os.kill(self.session.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.session.close()
        os.close(self.control)
        os.close(self.reports)

    def tell(self, *words):
        os.write(self.control, (" ".join(words) + "\n").encode())

    def tell_at_once(self, *commands):
        """Several commands, each a line of words, in one write."""
        os.write(self.control, "".join(command + "\n" for command in commands).encode())

    def next_report(self):
        def heard_a_line():
            try:
                self.heard += os.read(self.reports, 4096)
            except BlockingIOError:
                pass
            return b"\n" in self.heard

        self.session.watch(heard_a_line, what="heard from the shell")
        line, self.heard = self.heard.split(b"\n", 1)
        return line.decode().split()

    def expect(self, *words, passing=()):
        """Waits for the shell's next report on its job, passing over those
        whose first word is in `passing`; fails at once where it is not the
        one expected."""
        report = self.next_report()
        while report[0] in passing:
            report = self.next_report()
        if tuple(report[:len(words)]) != words:
            raise Missed(f"reported {' '.join(words)!r} to the job shell",
                         f"{' '.join(report)!r}", self.session.screen_text())
        return report


class Screen:
    """What a terminal shows for the bytes a program wrote, as Debian's
    maintained terminal emulator for tests (python3-pyte) draws them, on a
    screen of the size that Session gives its terminal."""

    def __init__(self, data=b"", size=SIZE):
        # Imported here, so that what needs only a Session (the benchmark,
        # the attack) runs on a Python without pyte.
        import pyte
        lines, columns = size
        self.screen = pyte.Screen(columns, lines)
        self.stream = pyte.ByteStream(self.screen)
        self.feed(data)

    def feed(self, data):
        self.stream.feed(data.encode() if isinstance(data, str) else data)

    def lines(self):
        """The screen's lines as a person reads them: trailing blanks, which
        no one can see, left off, and so are the empty lines at the bottom."""
        lines = [line.rstrip() for line in self.screen.display]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def text(self):
        return "\n".join(self.lines())
