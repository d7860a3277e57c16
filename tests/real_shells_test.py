"""The program as a job of the real interactive shells that its users run
it at (bash, dash, zsh and fish): see harness/real_shells.py.

Usage: real_shells_test.py PROGRAM [--shell NAME] [unittest's options and test names]

With --shell, only the cases at that shell run (CTest runs each shell as
an entry of its own, real_shells_NAME); a case that is not one for that
shell passes without running.
"""

import contextlib
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

from harness import real_shells
from harness.expected import (CLOSING_PROMPT, ONE_TO_TWENTY, ROWS, WORKED_EXAMPLE,
                              WORKED_EXAMPLE_OUTPUT, prompt, table_lines)
from harness.pty_session import (NAMED_FLAGS, Missed, Screen, asleep, in_key_mode, job_stat,
                                 process_state, run_tests, settings_told, signal_pending)
from harness.pieces import Pieces, Undecided, tried
from harness.pyte_python import with_pyte
from harness.real_shells import PASTE, PROMPT, SHELLS, AtAShell, AtShells

TABLE_ON_SCREEN = "Result:\r\n" + "".join(f"{line}\r\n" for line in table_lines(ONE_TO_TWENTY))


class AtRealShells(AtShells):
    """Each case at each shell that is installed."""

    def test_a_key_ends_the_wait(self):
        def case(shell):
            before, pid = self.start_in_the_foreground(shell)
            shell.enter_rows()
            self.press_a_key(shell, pid, before)
            shell.session.expect(TABLE_ON_SCREEN + CLOSING_PROMPT in shell.session.screen.decode(),
                                 "wrote the table, then Press Enter")

        self.at_each_shell(case)

    def test_stopped_at_the_wait_then_fg(self):
        # kill -TSTP from another terminal: the shell gets the terminal back
        # with the settings as they were; `fg`, and the key mode is back on.
        def case(shell):
            before, pid = self.stopped_at_the_wait(shell, signal.SIGTSTP)
            self.assertEqual(shell.settings(), before)
            shell.type_command("fg")
            self.press_a_key(shell, pid, before)

        self.at_each_shell(case)

    def test_ctrl_z_while_typing_numbers(self):
        # The terminal drops the half-typed line with the stop, and `fg`
        # shows no prompt again: the row is typed anew after it.
        def case(shell):
            before, pid = self.start_in_the_foreground(shell)
            shell.wait_until_reading(pid)
            shell.session.type("1 2 3")
            shell.session.type("\x1a")
            shell.wait_until_stopped(pid)
            self.assertEqual(shell.settings(), before)
            shell.type_command("fg")
            shell.wait_until_reading(pid)
            self.assertNotIn(prompt(1), shell.written(), "the prompt came again after fg")
            shell.enter_rows(first_shown=True)
            self.press_a_key(shell, pid, before)
            shell.session.expect(TABLE_ON_SCREEN in shell.session.screen.decode(),
                                 "wrote the table")

        self.at_each_shell(case)

    def test_stop_signal_then_continue(self):
        # SIGSTOP cannot be caught.  The shell takes the terminal back when
        # the job stops, so the continue alone finds the job in the
        # background: it stops again at once, without touching the
        # terminal, and `fg` brings it back to the key.
        def case(shell):
            before, pid = self.stopped_at_the_wait(shell, signal.SIGSTOP)
            shell.at_prompt()
            os.kill(pid, signal.SIGCONT)
            shell.wait_until_stopped(pid)
            self.assertEqual(shell.settings(), before)
            shell.type_command("fg")
            self.press_a_key(shell, pid, before)

        self.at_each_shell(case, ("bash", "zsh"))

    def test_started_in_the_background_then_fg(self):
        def case(shell):
            before, pid = self.start_in_the_background(shell)
            shell.type_command("fg")
            self.press_a_key(shell, pid, before)

        self.at_each_shell(case)

    def test_kill_ends_a_stopped_background_job(self):
        # bash's and zsh's `kill` continue a stopped job after the signal.
        # dash's sends the signal alone, and a stopped process takes no
        # signal but SIGKILL until it is continued (`sleep 100 &`,
        # `kill -STOP %1`, `kill %1` leaves dash's sleep stopped too): there
        # it ends at `bg` or `fg`.  (fish has no such builtin: its `kill` is
        # the system's, which takes no %1.)
        def case(shell):
            before, _ = self.start_in_the_background(shell)
            shell.type_command("kill %1")
            if shell.name == "dash":
                shell.type_command("bg")
            shell.wait_until_ended()
            self.assertEqual(shell.settings(), before)

        self.at_each_shell(case, ("bash", "dash", "zsh"))

    def test_output_in_a_file_ends_without_a_key(self):
        def case(shell):
            before = shell.settings()
            shell.type_command("matrix-traversal > table.txt")
            pid = shell.program()
            shell.wait_until_reading(pid)
            for numbers in ROWS:
                shell.session.type(numbers + "\r")
            shell.wait_until_ended()
            self.assertEqual(shell.exit_status(), 0)
            self.assertEqual(shell.settings(), before)
            with open(os.path.join(shell.home, "table.txt")) as table:
                self.assertEqual(table.read(), WORKED_EXAMPLE_OUTPUT)

        self.at_each_shell(case)


class HandedOverInARace(AtShells):
    """Cases where the shell and the program race for the terminal: each
    must end as the others do, whichever comes first."""

    def test_bg_and_fg_typed_together(self):
        # Stopped at the wait, then `bg` and `fg` in one go: the job may be
        # running when `fg` comes, and bash and zsh send it no SIGCONT then.
        # Either way it ends up in the foreground, in the key mode, and one
        # key ends the wait.  One race is the terminal's own: continued in
        # the background, the job is stopped by the terminal (SIGTTOU), and
        # where the shell's `fg` of the running job lands between that
        # stop's sending and its taking, the job stops in the foreground;
        # the shell reports it stopped and takes the terminal back, and
        # nothing sends it a continue.  A second `fg`, as the user types it,
        # brings it back.  What decides is where the job and the shell are
        # now, never a report on the screen from earlier: a job stopped at
        # the `bg` is brought back by the `fg` already typed.
        def case(shell):
            before, pid = self.stopped_at_the_wait(shell, signal.SIGTSTP)
            shell.type_command("bg\rfg")
            shell.session.watch(
                lambda: shell.waiting_for_key(pid) or shell.left_stopped_by_fg(pid),
                what="waited for a key, or was left stopped by the shell's fg")
            if not shell.waiting_for_key(pid):
                shell.type_command("fg")
            self.press_a_key(shell, pid, before)

        self.at_each_shell(case, ("bash", "dash", "zsh"))

    def test_started_in_the_background_of_a_subshell(self):
        # `(matrix-traversal < rows &)`: the subshell ends at once, and the
        # program is left in a process group that no shell looks after, so
        # that nobody can bring it to the foreground for a key: it ends.
        # Whether it took the terminal before the shell did or not, the
        # settings are then as they were.
        def case(shell):
            before = shell.settings()
            shell.type_command("(matrix-traversal < rows &)")
            # The table's last line: the shell draws its prompt meanwhile,
            # between the program's lines (each is one write).
            shell.session.watch(lambda: "20 20 \r\n" in shell.written(),
                                what="wrote the table")
            shell.wait_until_ended()
            shell.type_command("")
            self.assertEqual(shell.settings(), before)

        self.at_each_shell(case, ("bash", "dash", "zsh"))


# How the shells report a job ended by SIGTERM: bash and dash "Terminated",
# zsh "terminated", fish "terminated by signal SIGTERM".
TERMINATED = re.compile(r"[Tt]erminated")

# The flags that the key mode and the shells' line editors change, by the
# field of `stty -g` they are in, for a failure to name.
FLAGS = {0: ("IXON", "IGNCR", "ICRNL", "INLCR", "ISTRIP"),
         3: ("ECHO", "ICANON", "ISIG", "IEXTEN")}


def changed_flags(came, expected):
    """The flags in which settings `came` differ from `expected`, both as
    `stty -g` gives them: `-ECHO -ICANON` where they are off and were on,
    or every field that differs where no flag named in FLAGS does."""
    now, then = came.split(":"), expected.split(":")
    changes = [("" if int(now[field], 16) & getattr(termios, name) else "-") + name
               for field, names in FLAGS.items() for name in names
               if (int(now[field], 16) ^ int(then[field], 16)) & getattr(termios, name)]
    return " ".join(changes) or came


def settings_now(shell):
    """The terminal's settings now, as `stty -g` beside the shell would give
    them."""
    settings = termios.tcgetattr(shell.session.slave)
    control = [c[0] if isinstance(c, bytes) else c for c in settings[6]]
    return ":".join(f"{value:x}" for value in settings[:4] + control)


def expect_settings(shell, expected, what):
    """Fails where the terminal's settings, as a command at the shell finds
    them, are not `expected`; `what` names them."""
    came = shell.settings()
    if came != expected:
        raise Missed(f"left {what}", f"{changed_flags(came, expected)}",
                     shell.session.screen_text())


def expect_ended_by_sigterm(shell, since):
    """Fails where the shell's last report on the program's job, since
    `since` in what it wrote, is not of an end by SIGTERM.  A shell reports
    a job's end before its next prompt once it has reaped the job; bash may
    take a SIGCHLD that comes during its `kill` without reaping, and reaps
    at its next command that starts a process (as asking for the settings
    does)."""
    shell.settings()
    shell.type_command("")
    shell.at_prompt()
    reports = [line for line in Screen(shell.session.screen[since:], shell.session.size).lines()
               if "matrix-traversal" in line and PROMPT not in line]
    if not reports or not TERMINATED.search(reports[-1]):
        raise Missed("ended by SIGTERM, as the shell reports it",
                     repr(reports[-1]) if reports else "no report on the job",
                     shell.session.screen_text())


class KilledWhileStoppedAtTheWait(AtShells):
    """`kill %1` ends a job stopped at the wait, however it was stopped."""

    # What the user types to end a stopped job.  bash's and zsh's `kill`
    # send SIGTERM, then SIGCONT; dash's sends SIGTERM alone, and fish's
    # `kill` is the system's, which takes no %1: there `bg` continues it.
    KILL = {"bash": ("kill %1",), "zsh": ("kill %1",), "dash": ("kill %1", "bg"),
            "fish": ("kill (jobs -p %1)", "bg")}

    def test_kill_ends_a_job_stopped_at_the_wait(self):
        for number in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
            def case(shell, number=number):
                before, pid = self.stopped_at_the_wait(shell, number)
                since = len(shell.session.screen)
                commands = self.KILL[shell.name]
                for command in commands:
                    shell.type_command(command)
                # The job has had its continue once the shell shows its
                # prompt again: from then on it must not stop.
                shell.at_prompt()
                shell.session.watch(
                    lambda: not shell.program_pids(),
                    lambda: process_state(pid) == "T" and f"stopped after {commands[-1]!r}",
                    f"ended at {'; '.join(commands)!r} after {number.name}")
                expect_settings(shell, before, "the settings as before")
                expect_ended_by_sigterm(shell, since)

            with self.subTest(stop=number.name):
                self.at_each_shell(case)


def stopped_in_session(shell):
    """What is stopped of the processes in the shell's session, as
    `NAME (PID)`, the shell aside."""
    stopped = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                name, fields = stat.read().split(" ", 1)[1].rsplit(")", 1)
        except OSError:  # gone
            continue
        fields = fields.split()
        if int(fields[3]) == shell.session.pid and int(entry) != shell.session.pid \
                and fields[0] == "T":
            stopped.append(f"{name[1:]} ({entry})")
    return stopped


class SttyWhileStopped(AtShells):
    """`stty -echoctl` typed at the shell while the job is stopped at the
    wait: after `fg` and the key, the terminal keeps that change, but at
    fish, whose `fg` puts back the settings it saved for the job at the
    stop."""

    SAVES_THE_JOBS_SETTINGS = ("fish",)

    def test_stty_at_the_shell_while_stopped(self):
        def case(shell):
            before, pid = self.stopped_at_the_wait(shell, signal.SIGTSTP)
            shell.at_prompt()
            shell.type_command("stty -echoctl")
            changed = shell.settings()
            shell.type_command("fg")
            shell.wait_for_key_wait(pid)
            # fish puts back at `fg` the settings that it saved at the stop.
            saved = shell.name in self.SAVES_THE_JOBS_SETTINGS
            expect_the_key_to_end_it(shell, before if saved else changed)

        self.at_each_shell(case)


class BackgroundJobThatCannotStop(AtShells):
    """A job that cannot stop (SIGTTOU ignored) in the background leaves
    the rest of its process group running."""

    def test_its_neighbours_run_on(self):
        # The script that started the program is in its process group: a
        # call that makes the terminal signal the group would stop it.
        def case(shell):
            before = shell.settings()
            shell.type_command("""sh -c '(trap "" TTOU; matrix-traversal < rows); echo AFTER' &""")
            shell.session.watch(
                lambda: "AFTER\r\n" in shell.written(),
                lambda: (stopped := stopped_in_session(shell)) and f"stopped: {', '.join(stopped)}",
                "let the script that started it go on to `echo AFTER`, without a fg")
            shell.wait_until_ended()
            shell.type_command("")
            stopped = stopped_in_session(shell)
            if stopped:
                raise Missed("stopped nothing", f"stopped: {', '.join(stopped)}",
                             shell.session.screen_text())
            expect_settings(shell, before, "the settings as before")

        self.at_each_shell(case)


class StopAfterSttyFromOutside(AtShells):
    """A stop sent to the job is taken whatever was done to the settings
    meanwhile, and the user's settings come back at the end, at every
    shell, over the change made from outside."""

    def test_a_stop_after_stty_from_outside(self):
        def case(shell):
            before = shell.settings()
            shell.type_command("matrix-traversal < rows")
            pid = shell.program()
            shell.wait_for_key_wait(pid)
            # `stty` at another shell on the same terminal: the user's
            # settings, but for echoctl.
            for arguments in ([before], ["-echoctl"]):
                subprocess.run(["stty", *arguments], stdin=shell.session.slave, check=True)
            os.kill(pid, signal.SIGTTOU)
            shell.session.watch(
                lambda: process_state(pid) == "T",
                lambda: (not signal_pending(pid, signal.SIGTTOU) and shell.waiting_for_key(pid)
                         and "went on waiting for a key, the SIGTTOU taken"),
                "stopped at kill -TTOU")
            shell.type_command("fg")
            shell.wait_for_key_wait(pid)
            expect_the_key_to_end_it(shell, before)

        self.at_each_shell(case)


# Starts the program in a process group of its own, with the terminal, as
# a job of its own would be, with the rows on standard input; waits for the
# test to open the fifo `go`, then ends, leaving the program behind.  The
# program runs as ARGV, which a table below fills in.
LAUNCHER = """\
import os, signal
ARGV = {argv!r}
if os.fork() == 0:
    os.setpgid(0, 0)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTTOU])
    os.tcsetpgrp(2, os.getpgrp())
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTTOU])
    for number in (signal.SIGPIPE, signal.SIGXFSZ):  # ignored by Python
        signal.signal(number, signal.SIG_DFL)
    os.dup2(os.open("rows", os.O_RDONLY), 0)
    os.execvp(ARGV[0], ARGV)
with open("go") as go:
    go.read()
"""

def launched_then_left(shell, argv):
    """Runs the launcher at `shell`, its child running the program as
    `argv`; once the program waits for its key, lets the launcher end and
    waits for the shell's prompt.  Returns the program's pid."""
    with open(os.path.join(shell.home, "launch.py"), "w") as launcher:
        launcher.write(LAUNCHER.format(argv=argv))
    os.mkfifo(os.path.join(shell.home, "go"))
    shell.type_command("python3 launch.py")
    pid = shell.program()
    shell.wait_for_key_wait(pid)
    with open(os.path.join(shell.home, "go"), "w"):
        pass
    shell.at_prompt()
    return pid


# How soon a job that has lost the terminal gives it back, as the man page
# promises.
LOST_TERMINAL_NOTICED = 2  # seconds


class LostTheTerminalInTheKeyMode(AtShells):
    """A job that loses the terminal while it holds the key mode: the
    launcher that gave it the terminal ends, the shell takes the terminal
    back, and nobody is left to bring the job to the foreground."""

    # dash touches no settings, so the program's giving back is what the
    # user finds.  bash, zsh and fish take the terminal's settings (the key
    # mode) as their own when their foreground job, the launcher, ends,
    # before the program can know, and put their line editors' on top.
    SETTINGS_BACK = ("dash",)

    # How the launcher's child runs the program: as itself, so that the
    # launcher is the program's parent, or under a shell that stays, so
    # that the launcher's end is no parent's death for the program.
    LAUNCHED = {
        "the program itself": ["matrix-traversal"],
        "under sh -c": ["sh", "-c", "matrix-traversal; :"],
    }

    def test_a_launcher_that_ends(self):
        for launched, argv in self.LAUNCHED.items():
            with self.subTest(launched=launched):
                self.at_each_shell(lambda shell, argv=argv: self.launcher_ends(shell, argv))

    def launcher_ends(self, shell, argv):
        """The case of test_a_launcher_that_ends, the program run as
        `argv` by the launcher's child."""
        before = shell.settings()
        pid = launched_then_left(shell, argv)
        settings_back = shell.name in self.SETTINGS_BACK
        what = (f"ended, the settings as before, within {LOST_TERMINAL_NOTICED} s"
                if settings_back else f"ended within {LOST_TERMINAL_NOTICED} s")

        def not_yet():
            """What is not yet as it must be, each read once."""
            left = ([f"the program still there ({process_state(pid)})"]
                    if shell.program_pids() else [])
            now = settings_now(shell)
            if settings_back and now != before:
                left.append(f"the settings {changed_flags(now, before)}")
            return left

        # What decides is what holds once the deadline has passed: a
        # look of the test's own that comes late fails nothing.
        end = time.monotonic() + LOST_TERMINAL_NOTICED
        while True:
            late = time.monotonic() > end
            left = not_yet()
            if not left:
                break
            if late:
                raise Missed(what, ", ".join(left), shell.session.screen_text())
            shell.session.read_some(0.01)
        # bash, whose line editor took the key mode's settings, does
        # not echo the command line: its output shows that it ran.
        shell.type_command('echo "r""an@"')
        shell.session.watch(lambda: "ran@" in shell.written(), shell.complained,
                            "left a command line typed then to run")
        if settings_back:
            expect_settings(shell, before, "the settings as before")


def key_mode_flags(settings):
    """The flags of `settings` (as tcgetattr gives them) that the key mode
    and the shells' line editors change, by flag word."""
    return [settings[field] & sum(getattr(termios, name) for name in names)
            for field, names in NAMED_FLAGS]


def expect_key_mode_flags(settings, user, what):
    """Fails, in one line, where the terminal's `settings` differ from the
    `user`'s in a flag of the key mode; `what` names the moment."""
    if key_mode_flags(settings) != key_mode_flags(user):
        raise AssertionError(f"expected: the user's echo and line mode {what}; "
                             f"came: {settings_told(settings, user)}")


class StoppedAfterAChangeFromOutside(AtShells):
    """During the wait, `stty -echoctl` from another window changes a flag
    that the key mode leaves alone; then a stop from outside.  dash puts no
    settings back on a stop: what the terminal holds while the job is
    stopped is what the program left there, and it must be out of the key
    mode."""

    def test_a_stop_after_stty_from_outside_gives_the_settings_back(self):
        for number in (signal.SIGTTOU, signal.SIGTSTP):
            with self.subTest(stop=number.name):
                self.at_each_shell(lambda shell, number=number: self.stopped_after_stty(
                    shell, number), ("dash",))

    def stopped_after_stty(self, shell, number):
        user = shell.session.settings()
        before, pid = self.start_in_the_foreground(shell)
        shell.enter_rows()
        shell.wait_for_key_wait(pid)
        changed = termios.tcgetattr(shell.session.slave)
        changed[3] &= ~termios.ECHOCTL
        termios.tcsetattr(shell.session.slave, termios.TCSANOW, changed)
        os.kill(pid, number)
        shell.wait_until_stopped(pid)
        shell.at_prompt()
        expect_key_mode_flags(shell.session.settings(), user, "while the job is stopped")
        shell.type_command("fg")
        shell.wait_for_key_wait(pid)
        shell.session.type("k")
        shell.wait_until_ended()
        expect_key_mode_flags(shell.session.settings(), user, "after the key")
        status = shell.exit_status()
        if status != 0:
            raise AssertionError(f"expected: status 0 after the key; came: status {status}")


class StoppedUncaughtAtDash(AtShells):
    """`kill -STOP` during the wait: the program cannot catch it, and dash
    puts no settings back, so that the key mode is left on under dash's
    prompt.  `fg` and Enter, typed unseen, must still be a line to dash."""

    def test_fg_and_enter_in_the_key_mode_left_behind(self):
        def case(shell):
            before, pid = self.stopped_at_the_wait(shell, signal.SIGSTOP)
            shell.at_prompt()
            if not in_key_mode(shell.session.settings()):
                raise AssertionError("expected: the key mode left on by SIGSTOP at dash; "
                                     "came: echo or line mode on")

            def line_unended():
                # dash has taken all three bytes from the terminal and
                # sleeps, with the job still stopped: it reads on for the
                # rest of the line.  Looked at in this order, a dash that
                # sleeps after it has continued the job is no such case.
                return (shell.session.queued_input() == 0 and asleep(shell.session.pid)
                        and process_state(pid) == "T"
                        and "dash took fg and Enter, and sleeps with the job still stopped")

            shell.type_command("fg")
            shell.session.watch(lambda: shell.waiting_for_key(pid), line_unended,
                                "continued by fg and Enter at dash")
            self.press_a_key(shell, pid, before)

        self.at_each_shell(case, ("dash",))


class StartedInTheBackgroundAtALineEditor(AtShells):
    """A job started with `&` that comes to the key wait while the shell's
    line editor has the terminal, with settings of its own on it."""

    def test_the_users_settings_come_back_not_the_line_editors(self):
        # `matrix-traversal < rows-to-come &`, the rows written only once
        # the shell waits in its line editor: in the background the
        # terminal holds the editor's settings, and the job must read the
        # user's only once `fg` has given it the foreground.  Those are the
        # ones back after the key.  (dash has no line editor; fish opens
        # the redirection itself, so that the fifo would hold the shell.)
        def case(shell):
            before = shell.settings()
            fifo = os.path.join(shell.home, "rows-to-come")
            os.mkfifo(fifo)
            shell.type_command("matrix-traversal < rows-to-come &")
            shell.at_prompt()
            shell.session.watch(lambda: in_key_mode(shell.session.settings()),
                                what=f"left the terminal to the line editor of {shell.name}")
            writer = []

            def opened():
                try:
                    writer.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError as error:  # ENXIO: the job has not opened it yet
                    if error.errno != errno.ENXIO:
                        raise
                return bool(writer)

            shell.session.watch(opened, what="opened the rows to come")
            try:
                os.write(writer[0], WORKED_EXAMPLE.encode())
            finally:
                os.close(writer[0])
            pid = shell.program()
            shell.session.watch(lambda: "20 20 \r\n" in shell.written(), what="wrote the table")
            shell.wait_until_stopped(pid)
            self.assertTrue(in_key_mode(shell.session.settings()),
                            "expected: the line editor's settings on the terminal while the job "
                            "stopped; came: other settings")
            shell.type_command("")
            shell.type_command("fg")
            self.press_a_key(shell, pid, before)

        self.at_each_shell(case, ("bash", "zsh"))


def shell_gone(shell):
    """Why waiting at the shell has failed, where the shell has ended."""
    status = shell.session.process.poll()
    return status is not None and f"the shell ended (status {status})"


def expect_a_command_runs(shell, status, what):
    """Fails where a command line typed at the shell's prompt now does not
    run, or runs unseen (the line must be on the screen as typed, after
    the prompt, with its output below it), or where the command before it
    (`what`) did not end with `status`."""
    command = f'echo "ran={shell.shell.status}@"'
    shell.type_command(command)
    shell.session.watch(lambda: re.search(r"ran=\d+@", shell.written()),
                        lambda: shell_gone(shell) or shell.complained(),
                        "left the shell a command line typed then to run")
    lines = Screen(shell.session.screen, shell.session.size).lines()
    answer = max(at for at, line in enumerate(lines) if re.search(r"ran=\d+@", line))
    if not (re.fullmatch(r"ran=\d+@", lines[answer])
            and lines[answer - 1].endswith(PROMPT + command)):
        raise Missed("left the command line echoed as typed",
                     f"the command line and its output shown as {lines[answer - 1:answer + 1]!r}",
                     shell.session.screen_text())
    came = int(re.search(r"ran=(\d+)@", lines[answer]).group(1))
    if came != status:
        raise Missed(f"{what} with status {status}", f"status {came}",
                     shell.session.screen_text())


def expect_the_key_to_end_it(shell, before, what="ended at the key"):
    """Types a key with a paste right behind it at a program that waits
    for its key; fails, labelled, where the run does not end with status
    0, the paste reaches the shell, or the settings are not `before` (as
    `stty -g` at the shell gives them).  `what` names the end."""
    shown = len(shell.session.screen)
    shell.mark = shown
    shell.session.type(b"k" + PASTE)
    shell.session.watch(lambda: not shell.program_pids(), lambda: shell_gone(shell), what)
    expect_a_command_runs(shell, 0, what)
    expect_settings(shell, before, "the user's settings")
    if "pasted" in shell.session.screen[shown:].decode(errors="replace"):
        raise Missed("dropped the paste behind the key", "the shell ran it",
                     shell.session.screen_text())


# What a user may change from another window, `stty -F /dev/pts/N ...`,
# while "Press Enter" waits: each turns back on something that the key
# mode turned off, or changes how many bytes make a read.
CHANGES_FROM_OUTSIDE = (("echo",), ("isig",), ("icanon",), ("sane",), ("min", "2"),
                        ("time", "5"), ("min", "0"))


class ChangedFromOutsideDuringTheWait(AtShells):
    """`stty -F /dev/pts/N ...` from another window while "Press Enter"
    waits, then a key: whatever the change, the user's settings come back
    at the end of the wait, so that the shell's next command runs in them,
    echoed.  (bash takes the settings a job leaves as its own; dash puts
    none back at all.)"""

    def test_the_users_settings_come_back_after_the_key(self):
        for change in CHANGES_FROM_OUTSIDE:
            with self.subTest(stty=" ".join(change)):
                self.at_each_shell(
                    lambda shell, change=change: self.changed_then_a_key(shell, change),
                    ("bash", "dash"))

    def changed_then_a_key(self, shell, change):
        before = shell.settings()
        shell.type_command("matrix-traversal < rows")
        pid = shell.program()
        shell.wait_for_key_wait(pid)
        subprocess.run(["stty", "-F", os.ttyname(shell.session.slave), *change], check=True)
        # Where the change turned the line mode back on, the line end of
        # the paste behind the key hands the key over.
        expect_the_key_to_end_it(shell, before,
                                 f"ended at the key after `stty {' '.join(change)}` from outside")


def continued_from_elsewhere(shell, pid):
    """`kill -CONT PID` from another window."""
    os.kill(pid, signal.SIGCONT)


def continued_by_bg(shell, pid):
    """`bg` at the job's shell, which has sent the continue once it shows
    its next prompt."""
    shell.type_command("bg")
    shell.at_prompt()


class ContinuedInTheBackground(AtShells):
    """A job stopped in the background at the wait (stopped there by
    SIGSTOP, which the program cannot catch, or started with `&`), then
    continued without the foreground: it stops again, as a job that uses
    the terminal from the background does.  Where the terminal still holds
    the key mode (dash puts no settings back at a SIGSTOP), the user's
    settings are back before it stops; where the shell's line editor has
    put its own on, nothing is written over them.  `fg` then brings it
    back to the key."""

    CONTINUES = (("kill -CONT", continued_from_elsewhere), ("bg", continued_by_bg))

    def test_stops_again_leaving_the_terminal_to_the_shell(self):
        for stopped in ("by SIGSTOP", "started with &"):
            for name, continue_it in self.CONTINUES:
                with self.subTest(stopped=stopped, continued=name):
                    self.at_each_shell(lambda shell, stopped=stopped, continue_it=continue_it:
                                       self.continued(shell, stopped, continue_it))

    def continued(self, shell, stopped, continue_it):
        key_mode = None  # what the program set, where it came to the wait
        if stopped == "by SIGSTOP":
            before, pid = self.start_in_the_foreground(shell)
            shell.enter_rows()
            shell.wait_for_key_wait(pid)
            key_mode = settings_now(shell)
            os.kill(pid, signal.SIGSTOP)
            shell.wait_until_stopped(pid)
        else:
            before, pid = self.start_in_the_background(shell)
        shell.at_prompt()
        if shell.name == "dash":
            if key_mode is not None and settings_now(shell) != key_mode:
                raise AssertionError("expected: the key mode left on by SIGSTOP at dash; "
                                     "came: other settings")
            expected, what = before, "gave the user's settings back before it stopped again"
        else:
            # While the job is stopped, what changes is the shell's doing,
            # until its line editor has the terminal.
            shell.session.watch(lambda: (in_key_mode(shell.session.settings())
                                         and settings_now(shell) != key_mode),
                                what=f"left the terminal to the line editor of {shell.name}")
            expected = settings_now(shell)
            what = f"left the settings of {shell.name}'s line editor alone"
        continue_it(shell, pid)
        shell.session.watch(lambda: process_state(pid) == "T",
                            lambda: not shell.program_pids() and "ended",
                            "stopped again, continued in the background")
        # A shell that ran `bg` puts its line editor's settings on again
        # for the next prompt, which it may show first; dash sets none.
        try:
            shell.session.watch(lambda: settings_now(shell) == expected,
                                lambda: shell.name == "dash" and "other settings", what)
        except Missed as missed:
            raise Missed(what, f"the settings {changed_flags(settings_now(shell), expected)}",
                         missed.screen, deadline=missed.deadline) from None
        shell.type_command("fg")
        shell.wait_for_key_wait(pid)
        expect_the_key_to_end_it(shell, before)


@contextlib.contextmanager
def another_shell(name):
    """A new shell of `name`, as at_each_shell starts each, for a case that
    must try again."""
    home = tempfile.mkdtemp(prefix=f"matrix-traversal-{name}-")
    try:
        shell = AtAShell(name, home)
        try:
            yield shell
        finally:
            shell.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def input_queued(shell):
    """How many bytes typed at the shell's terminal nobody has read yet.  A
    write to the master side reaches the terminal's queue a moment later,
    through the kernel's flip buffer; a poll of the slave side moves what
    is on its way into the queue first, so that 0 means read."""
    select.select([shell.session.slave], [], [], 0)
    return struct.unpack("i", fcntl.ioctl(shell.session.slave, termios.FIONREAD, bytes(4)))[0]


# The first bytes of a key, and how long the program gives the rest of it
# (the pause after ESC alone, a second for the rest of a key that has
# begun, each less a clock tick, by which a timer may round): a stop that
# comes later may find the key ended.
BEGUN_KEYS = (("ESC [", b"\x1b[", 0.99, 1.0), ("ESC alone", b"\x1b", 0.09, 0.1),
              ("the first byte of é", "é".encode()[:1], 0.99, 1.0))


class KeyBegunThenSigstop(AtShells):
    """The first bytes of a key, read by the program, then SIGSTOP, which
    it cannot catch, and `fg` once the begun key's time has run out: the
    continue drops the begun key with what was typed, and a new key ends
    the wait."""

    def test_a_new_key_ends_the_wait_after_fg(self):
        for name, begun, bound, time_given in BEGUN_KEYS:
            with self.subTest(begun=name):
                self.at_each_shell(lambda shell, begun=begun, bound=bound, time_given=time_given:
                                   self.decided(shell, begun, bound, time_given))

    def decided(self, shell, begun, bound, time_given):
        """Tries at new shells until a try whose stop went out within
        `bound` of the begun key; skips the case, with the gaps, where none
        did."""
        first = [shell]

        def attempt():
            if first:
                return self.begun_then_stopped(first.pop(), begun, bound, time_given)
            with another_shell(shell.name) as again:
                return self.begun_then_stopped(again, begun, bound, time_given)

        try:
            tried(attempt, bound)
        except Undecided as undecided:
            self.skipTest(str(undecided))

    def begun_then_stopped(self, shell, begun, bound, time_given):
        before, pid = self.start_in_the_foreground(shell)
        shell.enter_rows()
        shell.wait_for_key_wait(pid)
        delivery = Pieces(shell.session, bound)
        delivery.type(begun)
        delivery.judged(lambda: shell.session.watch(
            lambda: input_queued(shell) == 0, lambda: not shell.program_pids() and "ended",
            "read the begun key"))
        seen = time.monotonic()

        def stop():
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:  # ended: the wait below says so
                pass

        delivery.sent(stop, last=True)
        shell.session.watch(lambda: process_state(pid) == "T",
                            lambda: not shell.program_pids() and "ended",
                            "stopped at SIGSTOP, the begun key not yet whole")
        shell.at_prompt()
        # The stop outlasts the time the begun key had, as a person's does,
        # so that after fg no rest of that key is awaited any more.
        time.sleep(max(0.0, seen + time_given - time.monotonic()))
        shell.type_command("fg")
        shell.session.watch(lambda: shell.waiting_for_key(pid),
                            lambda: (not shell.program_pids()
                                     and "the wait ended at fg, with no new key"),
                            "waited for a new key after fg")
        expect_the_key_to_end_it(shell, before)


def line_mode_on(settings):
    """Which flags of the line mode `settings` (as tcgetattr gives them)
    have on, in words for a failure."""
    on = [name for name in ("ECHO", "ICANON", "ISIG", "IEXTEN")
          if settings[3] & getattr(termios, name)]
    return " and ".join(on) or "no flag of the line mode"


class StartedWithTheContinueBlocked(AtShells):
    """`env --block-signal=CONT matrix-traversal`: a parent that blocks
    SIGCONT, which the program must still see.  SIGSTOP at the wait, which
    the program cannot catch; the shell takes the terminal back with its
    own settings, and after `fg` the key mode is on again, so that a key
    that is no line end, unechoed, ends the wait."""

    def test_fg_after_sigstop_sets_the_key_mode_again(self):
        def case(shell):
            before = shell.settings()
            shell.type_command("env --block-signal=CONT matrix-traversal < rows")
            pid = shell.program()
            shell.wait_for_key_wait(pid)
            os.kill(pid, signal.SIGSTOP)
            shell.wait_until_stopped(pid)
            shell.type_command("fg")
            try:
                shell.session.watch(lambda: shell.waiting_for_key(pid),
                                    lambda: not shell.program_pids() and "ended",
                                    "set the key mode again after fg")
            except Missed as missed:
                if not missed.deadline:
                    raise
                raise Missed(missed.expected, f"{missed.came}, the terminal with "
                             f"{line_mode_on(shell.session.settings())} on",
                             missed.screen, deadline=True) from None
            expect_the_key_to_end_it(shell, before)

        self.at_each_shell(case)


def continued_at_once(pid):
    """`kill -TSTP PID; kill -CONT PID` in one go."""
    os.kill(pid, signal.SIGTSTP)
    os.kill(pid, signal.SIGCONT)


def continued_once_stopped(shell, pid):
    """The continue sent once the stop has been taken."""
    os.kill(pid, signal.SIGTSTP)
    shell.wait_until_stopped(pid)
    os.kill(pid, signal.SIGCONT)


def shell_asleep(shell):
    """Whether the shell sleeps: once the continue has gone out, a shell
    that saw the stop runs on until it has shown its prompt."""
    return process_state(shell.session.pid) == "S"


class PausedFromElsewhere(AtShells):
    """`kill -TSTP PID; kill -CONT PID` from another window during the
    wait, as a supervisor pauses a program.  A continue that comes before
    the program has stopped takes the stop back, and the program goes on
    waiting for its key.  Once it has stopped, the shell takes the terminal
    back with the user's settings, the job is stopped or runs in the
    background, and `fg` brings it back to the key like any other job."""

    PAUSES = (("back to back", lambda shell, pid: continued_at_once(pid)),
              ("the continue once stopped", continued_once_stopped))

    def test_waits_on_or_waits_for_fg(self):
        for name, pause in self.PAUSES:
            with self.subTest(name):
                self.at_each_shell(lambda shell, pause=pause: self.paused(shell, pause))

    def paused(self, shell, pause):
        before, pid = self.start_in_the_foreground(shell)
        shell.enter_rows()
        shell.wait_for_key_wait(pid)
        shell.mark = len(shell.session.screen)
        pause(shell, pid)
        # Where the shell saw the stop, it shows its prompt; where it did
        # not, the job keeps the terminal.
        shell.session.watch(lambda: PROMPT in shell.written()
                            or (shell.waiting_for_key(pid) and shell_asleep(shell)),
                            lambda: not shell.program_pids() and "ended",
                            "waited on for the key, or was stopped with the shell's prompt back")
        if PROMPT not in shell.written():
            expect_the_key_to_end_it(shell, before)
            return
        # Where the job has stopped again, or sleeps, and the shell sleeps
        # after it, the shell has told what became of the job.
        shell.session.watch(lambda: (process_state(pid) in ("T", "S", "gone")
                                     and shell_asleep(shell)),
                            what="settled, the shell's prompt back")
        stat = job_stat(pid)
        if stat is None or stat.foreground == stat.group:
            raise Missed("was left stopped or in the background at the shell's prompt",
                         "ended" if stat is None else f"the job in the foreground ({stat.state})",
                         shell.session.screen_text())
        if shell.name == "dash":
            came = settings_now(shell)
            if came != before:
                raise Missed("left the user's settings at the shell's prompt",
                             f"the settings {changed_flags(came, before)}",
                             shell.session.screen_text())
        expect_settings(shell, before, "the user's settings")
        shell.type_command("fg")
        shell.wait_for_key_wait(pid)
        expect_the_key_to_end_it(shell, before)


class LostTheTerminalAtALineEditor(AtShells):
    """The launcher of LostTheTerminalInTheKeyMode ends at a shell whose
    line editor then puts settings of its own on the terminal: the job,
    left in the background, writes nothing over them, so that the line
    editor still has them once the job has ended."""

    def test_the_line_editors_settings_stay(self):
        def case(shell):
            launched_then_left(shell, ["matrix-traversal"])
            shell.wait_until_ended()
            settings = shell.session.settings()
            if not in_key_mode(settings):
                raise Missed(f"left the settings of {shell.name}'s line editor alone",
                             f"the terminal with {line_mode_on(settings)} on under the prompt",
                             shell.session.screen_text())

        self.at_each_shell(case, ("bash", "zsh", "fish"))


if __name__ == "__main__":
    with_pyte()
    real_shells.PROGRAM = os.path.realpath(sys.argv.pop(1))
    if sys.argv[1:2] == ["--shell"]:
        real_shells.CHOSEN = (sys.argv[2],)
        del sys.argv[1:3]
        if real_shells.CHOSEN[0] not in SHELLS:
            sys.exit(f"{sys.argv[0]}: no shell {real_shells.CHOSEN[0]!r}; "
                     f"the shells: {', '.join(SHELLS)}")
    run_tests()
