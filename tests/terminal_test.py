"""The program at a terminal: a pseudo-terminal that is its controlling
terminal, typed at as a person would, and the program as a job of a
job-control shell.

Usage: terminal_test.py PROGRAM [--emulator CMD]
"""

import errno
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from expected import (CLOSING_PROMPT, ONE_TO_TWENTY, PROMPTS, ROWS, SAMPLE_SCREEN,
                      WORKED_EXAMPLE_OUTPUT, not_an_integer, output_error, prompt,
                      table_lines)
from job_shell import line_editor_settings
from pty_session import (BLOCKED_IN_READ, JobShell, Screen, SeenThroughProc, Session,
                         in_key_mode, in_system_call, run_tests, signal_pending)
from run_program import rows_in_a_file, take_emulator

PROGRAM = []  # the program, after its emulator if it has one

# How long the pieces of a key lie apart in the cases about a slow link:
# far longer than the pause after ESC alone, and well within the time the
# program gives the rest of a key that has begun.
PIECE_PAUSE = 0.3  # seconds


class AtATerminal(SeenThroughProc):
    def start(self, **options):
        self.session = Session(PROGRAM, **options)
        self.addCleanup(self.session.close)
        return self.session

    def enter_rows(self, rows=ROWS):
        for row, numbers in enumerate(rows, start=1):
            self.session.read_until(prompt(row))
            self.session.type(numbers + "\n")

    def test_first_prompt_then_waits_for_numbers(self):
        self.start()
        self.session.read_until(prompt(1))
        self.session.wait_until_reading(os.ttyname(self.session.slave))
        self.assertEqual(self.session.drain(), prompt(1))

    def test_session_looks_as_typed(self):
        self.start()
        self.enter_rows()
        self.session.wait_for_key_wait()
        typed = "".join(f"{prompt(row)}{numbers}\r\n" for row, numbers in enumerate(ROWS, 1))
        table = "".join(f"{line}\r\n" for line in table_lines(ONE_TO_TWENTY))
        self.assertEqual(self.session.drain(),
                         typed + "Result:\r\n" + table + CLOSING_PROMPT)
        self.assertEqual(Screen(self.session.screen).text(), SAMPLE_SCREEN)

    def test_any_key_ends_the_wait_whole_and_unechoed(self):
        # Each key as a list of the pieces in which its bytes arrive.  Keys
        # that the terminal driver would act on (flow control, signals,
        # literal next) are keys like any other.  A key in pieces, as over a
        # slow link, is read whole however far apart its pieces come; none of
        # it is echoed or left for the shell.
        keys = [
            ("a letter", [b"k"]),
            ("Enter", [b"\r"]),
            ("Ctrl-C", [b"\x03"]),
            ("Ctrl-Z", [b"\x1a"]),
            ("Ctrl-\\", [b"\x1c"]),
            ("Ctrl-S", [b"\x13"]),
            ("Ctrl-Q", [b"\x11"]),
            ("Ctrl-V", [b"\x16"]),
            ("Ctrl-O", [b"\x0f"]),
            ("Escape alone", [b"\x1b"]),
            ("an arrow key", [b"\x1b[A"]),
            ("an arrow key of the keypad mode", [b"\x1bOA"]),
            ("a function key", [b"\x1b[15~"]),
            ("Ctrl and an arrow key", [b"\x1b[1;5C"]),
            ("a letter with Alt", [b"\x1bx"]),
            ("a letter of two bytes", ["é".encode()]),
            ("a letter of three bytes", ["€".encode()]),
            ("a letter of four bytes", ["𝄞".encode()]),
            ("an arrow key in pieces", [b"\x1b[", b"A"]),
            ("a function key in pieces", [b"\x1b[1", b"5~"]),
            ("an arrow key of the keypad mode in pieces", [b"\x1bO", b"A"]),
            ("a letter of two bytes in pieces", [b"\xc3", b"\xa9"]),
            ("a letter of four bytes in pieces", [b"\xf0\x9d", b"\x84\x9e"]),
        ]
        for name, pieces in keys:
            with self.subTest(name):
                session = self.start()
                self.enter_rows()
                session.wait_for_key_wait()
                shown = len(session.screen)
                session.type(pieces[0])
                for piece in pieces[1:]:
                    # The program has taken what came and waits for the rest.
                    session.wait_until(lambda: in_system_call(session.pid, "poll"),
                                       "waited for the rest of the key")
                    time.sleep(PIECE_PAUSE)
                    session.type(piece)
                self.assertEqual(session.exit_status(), 0)
                self.assertEqual(session.screen[shown:], b"", "the key was echoed")
                self.assertEqual(session.pending_input(), b"", "the key left bytes behind")
                self.assertEqual(session.settings(), session.before)

    def type_rows_with_output_in(self, sink):
        """Types the rows at the terminal with standard output in `sink`:
        "Press Enter" reaches nobody there, so the program must end after
        the numbers without reading /dev/tty."""
        session = self.start(stdout=sink)
        session.wait_until_reading(os.ttyname(session.slave))
        session.type("\n".join(ROWS) + "\n")
        session.wait_until_ended_without_reading("/dev/tty")
        return session

    def test_no_key_wait_when_nothing_could_be_shown(self):
        # Standard output on a full disk: "Press Enter" never reached anyone.
        with open("/dev/full", "wb") as full:
            session = self.type_rows_with_output_in(full)
        self.assertEqual(session.exit_status(), 1)
        self.assertIn(output_error(os.strerror(errno.ENOSPC)).replace("\n", "\r\n"),
                      session.drain())
        self.assertEqual(session.settings(), session.before)

    def test_no_key_wait_with_output_in_a_file(self):
        # `matrix-traversal > table.txt` typed at a terminal: "Press Enter"
        # went into the file, so nobody is asked for a key.
        with tempfile.TemporaryFile() as table:
            session = self.type_rows_with_output_in(table)
            self.assertEqual(session.exit_status(), 0)
            table.seek(0)
            self.assertEqual(table.read(), WORKED_EXAMPLE_OUTPUT.encode())
        self.assertEqual(session.settings(), session.before)

    def test_wait_outlasts_what_was_typed_before_it(self):
        self.start()
        # The last row's line end, a line typed ahead and half a line more
        # all reach the terminal before "Press Enter" does.
        self.enter_rows(ROWS[:3])
        self.session.read_until(prompt(4))
        self.session.type(ROWS[3] + " 21\nextra line\nhalf a line")
        self.session.wait_for_key_wait()
        self.session.type("q")
        self.assertEqual(self.session.exit_status(), 0)
        self.assertEqual(self.session.settings(), self.session.before)
        self.assertEqual(self.session.pending_input(), b"")

    def test_signals_during_the_wait_restore_the_terminal(self):
        for signal_number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                              signal.SIGUSR1, signal.SIGALRM, signal.SIGPIPE):
            with self.subTest(signal.Signals(signal_number).name):
                session = self.start()
                self.enter_rows()
                session.wait_for_key_wait()
                self.assertNotEqual(session.settings(), session.before)
                session.process.send_signal(signal_number)
                self.assertEqual(session.exit_status(), -signal_number)
                self.assertEqual(session.settings(), session.before)

    def test_signals_ignored_at_start_stay_ignored(self):
        # Started with the signal ignored, as nohup or a script leaves it:
        # the signal changes nothing, and a key still ends the wait.
        for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(signal_number).name):
                session = self.start(ignore=(signal_number,))
                self.enter_rows()
                session.wait_for_key_wait()
                shown = len(session.screen)
                session.process.send_signal(signal_number)
                # Taken by the program, which is back in its read.
                session.wait_until(
                    lambda: not signal_pending(session.pid, signal_number)
                    and in_system_call(session.pid, "read", "/dev/tty"),
                    "took the signal and went on waiting")
                self.assertTrue(in_key_mode(session.settings()), "left the key mode")
                session.type("k")
                self.assertEqual(session.exit_status(), 0)
                self.assertEqual(session.screen[shown:], b"", "the key was echoed")
                self.assertEqual(session.settings(), session.before)

    def test_hang_up_ends_the_wait(self):
        # Under nohup the hangup is no signal, and the read itself must end.
        for ignore, status in (((), -signal.SIGHUP), ((signal.SIGHUP,), 0)):
            with self.subTest(nohup=bool(ignore)):
                session = self.start(ignore=ignore)
                self.enter_rows()
                session.wait_for_key_wait()
                os.close(session.master)
                session.master = os.open("/dev/null", os.O_RDONLY)  # for close()
                self.assertEqual(session.exit_status(), status)

    def test_bad_input_is_reported_and_the_wait_follows(self):
        self.start()
        self.enter_rows(["1 2 3 4 5", "6 x"])
        screen = self.session.read_until(CLOSING_PROMPT)
        self.assertIn(prompt(3) + prompt(4) + "Result:\r\n", screen)
        self.assertIn(not_an_integer(2, 2, '"x"').replace("\n", "\r\n") + CLOSING_PROMPT,
                      screen)
        self.session.wait_for_key_wait()
        self.session.type(" ")
        self.assertEqual(self.session.exit_status(), 1)
        self.assertEqual(self.session.settings(), self.session.before)


class InputFromAFile(SeenThroughProc):
    def test_prompts_share_a_line_and_the_key_still_comes_from_the_terminal(self):
        with rows_in_a_file() as rows:
            session = Session(PROGRAM, stdin=rows)
        self.addCleanup(session.close)
        screen = session.read_until(CLOSING_PROMPT)
        self.assertTrue(screen.startswith(PROMPTS + "Result:\r\n1 1 \r\n"), screen)
        session.wait_for_key_wait()
        session.type("x")
        self.assertEqual(session.exit_status(), 0)
        self.assertEqual(session.settings(), session.before)


class WithoutAControllingTerminal(unittest.TestCase):
    def test_ends_without_waiting(self):
        # The terminal is the program's standard input and output, but not its
        # controlling terminal: nobody is there to press a key.
        session = Session(PROGRAM, controlling=False)
        self.addCleanup(session.close)
        for row, numbers in enumerate(ROWS, start=1):
            session.read_until(prompt(row))
            session.type(numbers + "\n")
        self.assertEqual(session.exit_status(), 0)
        self.assertTrue(session.screen.endswith(b"20 20 \r\n" + CLOSING_PROMPT.encode()))
        self.assertEqual(session.settings(), session.before)


class UnderJobControl(SeenThroughProc):
    """The program as a job of an interactive shell: stopped and continued,
    started in the background, brought to the foreground."""

    def start(self, where, *options, stdin=None):
        shell = JobShell(PROGRAM, where, *options, stdin=stdin)
        self.addCleanup(shell.close)
        self.editor = line_editor_settings(shell.session.before)
        return shell, shell.session

    def start_in_the_background(self, *options):
        with rows_in_a_file() as rows:
            return self.start("background", *options, stdin=rows)

    def press_a_key(self, shell, session):
        session.wait_for_key_wait()
        shown = len(session.screen)
        session.type("k")
        shell.expect("exited", "0")
        session.drain()  # an echo would be there by now
        self.assertEqual(session.screen[shown:], b"", "the key was echoed")
        self.assertEqual(session.settings(), session.before)

    def test_stopped_and_continued_during_the_wait(self):
        # A stop that the program can catch finds the user's settings back on
        # the terminal; SIGSTOP cannot be caught.  Either way, continued in
        # the foreground, it is back in the key mode.
        for command, found in ((("kill", "SIGTSTP"), "user-settings"),
                               (("kill", "SIGTTIN"), "user-settings"),
                               (("kill", "SIGTTOU"), "user-settings"),
                               (("raw", "SIGSTOP"), "other-settings")):
            with self.subTest(command[1]):
                shell, session = self.start("foreground")
                for numbers in ROWS:
                    session.type(numbers + "\n")
                session.wait_for_key_wait()
                shell.tell(*command)
                shell.expect("stopped", command[1], found)
                self.assertEqual(session.settings(), self.editor)
                shell.tell("fg")
                shell.expect("continued")
                self.press_a_key(shell, session)

    def test_continued_in_the_background_stays_off_the_terminal(self):
        shell, session = self.start("foreground")
        for numbers in ROWS:
            session.type(numbers + "\n")
        session.wait_for_key_wait()
        shell.tell("kill", "SIGTSTP")
        shell.expect("stopped", "SIGTSTP")
        shell.tell("bg")
        # Off the terminal, it stops again, as a job that reads the terminal
        # does, and leaves the shell's settings alone.  That can come so
        # soon that the shell sees only the new stop, not the continue.
        stop = shell.expect("stopped", passing=("continued",))
        self.assertIn(stop[1], ("SIGTTIN", "SIGTTOU"))
        self.assertEqual(session.settings(), self.editor)
        shell.tell("fg")
        shell.expect("continued")
        self.press_a_key(shell, session)

    def test_started_in_the_background_waits_for_the_foreground(self):
        # `(matrix-traversal < rows; ...) &`: the table comes at once; the
        # wait stops the job until `fg`, and takes the settings that the
        # foreground has then, not those of the shell's line editor.
        shell, session = self.start_in_the_background()
        shell.expect("stopped")
        session.read_until(CLOSING_PROMPT)
        self.assertTrue(session.screen.endswith(CLOSING_PROMPT.encode()), session.screen)
        self.assertEqual(session.settings(), self.editor)
        shell.tell("fg")
        shell.expect("continued")
        self.press_a_key(shell, session)

    def test_killed_in_the_background(self):
        for name in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(name):
                shell, session = self.start_in_the_background()
                shell.expect("stopped")
                shell.tell("kill", name)  # and SIGCONT, as the job is stopped
                shell.expect("killed", name, passing=("continued",))
                self.assertEqual(session.settings(), self.editor)

    def test_no_wait_in_the_background_where_it_cannot_stop(self):
        # With SIGTTIN or SIGTTOU ignored, a background job cannot wait for
        # the foreground: it ends without a key and without touching the
        # terminal.
        for name in ("SIGTTIN", "SIGTTOU"):
            with self.subTest(name):
                shell, session = self.start_in_the_background("--ignore", name)
                shell.expect("exited", "0")
                self.assertEqual(session.settings(), self.editor)


class ProbeOfProc(SeenThroughProc):
    """The probe that decides whether the tests that watch /proc can run, on
    a child whose /proc/PID/syscall is closed to its reader as a strict
    ptrace_scope closes it: the probe gives the reason at once, so that
    those tests are skipped with it instead of each failing at its
    deadline."""

    TESTS = os.path.dirname(os.path.abspath(__file__))
    # A child that no reader without CAP_SYS_PTRACE may trace.
    UNTRACEABLE = [sys.executable, "-c",
                   "import ctypes, os; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); os.read(0, 1)"]

    def probe(self, child):
        """What the probe says, run by a reader without CAP_SYS_PTRACE, which
        lets root read any process's system calls: root gives it up."""
        command = [sys.executable, "-c",
                   f"import sys; sys.path.insert(0, {self.TESTS!r}); "
                   "from pty_session import system_calls_unseen; "
                   f"print(system_calls_unseen({tuple(child)!r}))"]
        if os.geteuid() == 0:
            command = ["setpriv", "--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace",
                       "--", *command]
        return subprocess.run(command, capture_output=True, text=True, timeout=60,
                              check=True).stdout.strip()

    def test_reason_given_where_the_system_calls_cannot_be_read(self):
        self.assertEqual(self.probe(BLOCKED_IN_READ), "None")
        self.assertEqual(self.probe(self.UNTRACEABLE),
                         "/proc/PID/syscall cannot be read: " + os.strerror(errno.EPERM))


if __name__ == "__main__":
    PROGRAM = take_emulator(sys.argv) + [os.path.abspath(sys.argv.pop(1))]
    run_tests()
