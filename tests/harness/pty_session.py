"""A program on a pseudo-terminal, typed at and read from as a person at a
terminal would: shared by the terminal tests of every build."""

import ctypes
import errno
import fcntl
import functools
import os
import platform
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

# The terminal's size, lines and columns: room for the whole dialogue and
# the longest error line.
SIZE = (50, 132)

JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_shell.py")

# System call numbers for /proc/PID/syscall, by machine: read(2) and
# write(2), the calls that glibc's poll(2) may make, and ppoll(2), in which
# the key wait sleeps.
SYSCALLS = {
    "x86_64": {"read": (0,), "write": (1,), "poll": (7, 271), "ppoll": (271,)},
    "aarch64": {"read": (63,), "write": (64,), "poll": (73,), "ppoll": (73,)},
    "riscv64": {"read": (63,), "write": (64,), "poll": (73,), "ppoll": (73,)},
}.get(platform.machine())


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
def system_calls_unseen(probe=tuple(BLOCKED_IN_READ)):
    """Why /proc cannot show the system call that a process is blocked in,
    or None where it can.  Tried once, on a child of this test's own blocked
    in read(2) (the command `probe`): a sandboxed kernel may have no
    /proc/PID/syscall, and a strict ptrace_scope keeps it from its reader.
    Without it every wait of the terminal tests would run to its deadline."""
    if SYSCALLS is None:
        return f"no system call numbers known for {platform.machine()}"
    read_end, write_end = os.pipe()
    child = subprocess.Popen(probe, stdin=read_end)
    os.close(read_end)
    try:
        end = time.monotonic() + DEADLINE
        while True:
            try:
                fields = system_call(child.pid)
            except OSError as error:
                return f"/proc/PID/syscall cannot be read: {error.strerror}"
            if fields and fields[0] in SYSCALLS["read"]:
                return None
            if child.poll() is not None or time.monotonic() > end:
                return ("/proc/PID/syscall never showed a child blocked in read(2): "
                        f"{' '.join(map(str, fields[:1]))!r}")
            time.sleep(0.01)  # the pace of the look, not a wait for an outcome
    finally:
        os.close(write_end)
        child.wait()


class SeenThroughProc(unittest.TestCase):
    """Tests that watch the program's system calls through /proc: skipped,
    with the reason, where /proc cannot show them."""

    @classmethod
    def setUpClass(cls):
        reason = system_calls_unseen()
        if reason:
            raise unittest.SkipTest(reason)


def run_tests():
    """Runs the test cases of the calling script, one failure ending the
    run: a broken program fails at its first missed screen, not at every
    one.  Exits 77, CTest's skip, where everything that ran passed but some
    cases could not run (/proc that hides system calls, a missing shell),
    and says why."""
    result = unittest.main(verbosity=2, failfast=True, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    reasons = sorted({part for _, reason in result.skipped for part in reason.split("; ")})
    if reasons:
        print(f"skipped: {'; '.join(reasons)}")
        sys.exit(77)


def system_call(pid):
    """What /proc/PID/syscall shows of the system call that process `pid` is
    blocked in, as numbers: [number, first argument, ...]; [] where it runs
    or is in none.  Raises OSError where it cannot be read."""
    with open(f"/proc/{pid}/syscall") as f:
        fields = f.read().split()
    if not fields or not fields[0].isdigit():  # "running", or -1 where in none
        return []
    return [int(fields[0])] + [int(field, 16) for field in fields[1:]]


def blocked_in(pid, call):
    """The arguments of the system call `call` ("read", "poll", "ppoll")
    that process `pid` is blocked in, or None where it is not in it."""
    try:
        fields = system_call(pid)
    except OSError:
        return None
    if not fields or fields[0] not in SYSCALLS[call]:
        return None
    return fields[1:]


def in_system_call(pid, call, target=None):
    """Whether process `pid` is blocked in one of the system calls `call`
    ("read", "write", "poll") and, given a `target`, whether the first argument is a
    descriptor of that file."""
    arguments = blocked_in(pid, call)
    if not arguments:
        return False
    if target is None:
        return True
    try:
        path = os.readlink(f"/proc/{pid}/fd/{arguments[0]}")
    except OSError:
        return False
    return path == target


def in_ppoll(pid, timed):
    """Whether process `pid` sleeps in ppoll(2), the key wait's one sleep:
    with a time limit (`timed`: the rest of a key that has begun, or the
    pause after ESC) or without one (waiting for a key)."""
    arguments = blocked_in(pid, "ppoll")
    if not arguments or len(arguments) < 3:
        return False
    return (arguments[2] != 0) == timed


def waiting_for_key(pid):
    """Whether process `pid` waits for a key: asleep in ppoll without a time
    limit, as the program waits, or blocked reading /dev/tty, as the
    simplest key readers do."""
    return in_ppoll(pid, timed=False) or in_system_call(pid, "read", "/dev/tty")


def waiting_for_rest_of_key(pid):
    return in_ppoll(pid, timed=True)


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


def bytes_read(pid):
    """How many bytes process `pid` has read so far (rchar), or None once it
    is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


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
        gives a reason, or at the deadline, with a Missed.  The one waiting
        loop of the terminal tests: nothing waits for a fixed time.  Where
        the terminal does not read (`reading` off), it only looks."""
        end = time.monotonic() + DEADLINE
        while not done():
            reason = failure()
            if reason:
                raise Missed(what, reason, self.screen_text())
            if time.monotonic() > end:
                raise Missed(what, f"nothing of it in {DEADLINE} s", self.screen_text(),
                             deadline=True)
            if self.reading:
                self.read_some(0.01)
            else:
                time.sleep(0.01)  # the pace of the look, not a wait for an outcome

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

    def wait_until_ended_without_reading(self, target):
        """Waits for the program to end; fails if it blocks reading the file
        `target`, or waits for a key, first."""
        self.watch(lambda: self.process.poll() is not None,
                   lambda: ((in_system_call(self.pid, "read", target) and f"waited on {target}")
                            or (waiting_for_key(self.pid) and "waited for a key")),
                   "ended")

    def wait_until_reading(self, target):
        """Waits until the program is blocked reading the file `target`."""
        self.wait_until(lambda: in_system_call(self.pid, "read", target), f"waited on {target}")

    def wait_for_key_wait(self):
        """Waits until the program waits for its key, with the terminal in
        the key mode (see key_mode_wait)."""
        self.read_until(CLOSING_PROMPT)
        key_mode_wait(lambda what: self.wait_until(self.in_key_wait, what), self.settings)

    def in_key_wait(self):
        """Whether the program waits for its key, in the key mode."""
        return in_key_mode(self.settings()) and waiting_for_key(self.pid)

    def exit_status(self):
        try:
            return self.process.wait(timeout=DEADLINE)
        finally:
            self.drain()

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
