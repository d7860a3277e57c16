"""The program at a terminal: a pseudo-terminal that is its controlling
terminal, typed at as a person would.

Usage: terminal_test.py PROGRAM
"""

import errno
import fcntl
import os
import platform
import pty
import select
import signal
import subprocess
import sys
import termios
import time
import tty
import unittest

PROGRAM = ""
DEADLINE = 30  # seconds; only a hung or lost program gets anywhere near it
ROWS = ["1 2 3 4 5", "6 7 8 9 10", "11 12 13 14 15", "16 17 18 19 20"]

# The number of read(2) in /proc/PID/syscall, by machine.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63, "riscv64": 63, "i686": 3}.get(platform.machine())


def prompt(row):
    return f"Enter 5 numbers for {row} string: "


class Session:
    """The program on a pseudo-terminal.  The test keeps the terminal's slave
    side open, to read its settings and what is left in its input."""

    def __init__(self, stdin=None, controlling=True, ignore_hangup=False):
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.screen = b""

        def take_terminal():
            if ignore_hangup:  # as nohup starts it
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
            if controlling:
                fcntl.ioctl(1, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            [PROGRAM],
            stdin=stdin if stdin is not None else self.slave,
            stdout=self.slave,
            stderr=self.slave,
            start_new_session=True,
            preexec_fn=take_terminal,
        )

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    def type(self, text):
        os.write(self.master, text.encode() if isinstance(text, str) else text)

    def read_until(self, text):
        """Reads the screen until it shows `text`; returns all it showed."""
        end = time.monotonic() + DEADLINE
        while text.encode() not in self.screen:
            left = end - time.monotonic()
            if left <= 0 or not self.read_some(left):
                raise AssertionError(f"never showed {text!r}; screen: {self.screen!r}")
        return self.screen.decode(errors="replace")

    def read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError as error:  # EIO once nothing holds the slave but us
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
        return termios.tcgetattr(self.slave)

    def wait_until_reading(self, target):
        """Waits until the program is blocked reading the file `target`
        (a path) and returns; fails if it ends first."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"ended with {self.process.returncode} instead of waiting; "
                    f"screen: {self.screen!r}")
            if self.blocked_reading(target):
                return
            self.read_some(0.01)
        raise AssertionError(f"never waited on {target}")

    def blocked_reading(self, target):
        try:
            with open(f"/proc/{self.process.pid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            return False
        if len(fields) < 2 or not fields[0].isdigit() or int(fields[0]) != READ_SYSCALL:
            return False
        try:
            path = os.readlink(f"/proc/{self.process.pid}/fd/{int(fields[1], 16)}")
        except OSError:
            return False
        return path == target

    def wait_for_key_wait(self):
        """Waits until the program waits for its key on /dev/tty, the way
        every program that talks to the terminal itself does."""
        self.read_until("Press Enter")
        self.wait_until_reading("/dev/tty")

    def exit_status(self):
        try:
            return self.process.wait(timeout=DEADLINE)
        finally:
            self.drain()

    def pending_input(self):
        """What a program started next on this terminal would read."""
        settings = self.settings()
        try:
            tty.setraw(self.slave)
            attrs = termios.tcgetattr(self.slave)
            attrs[6][termios.VMIN] = 0
            attrs[6][termios.VTIME] = 0
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
            return os.read(self.slave, 4096)
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, settings)


@unittest.skipIf(READ_SYSCALL is None, f"no read(2) number known for {platform.machine()}")
class AtATerminal(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.addCleanup(self.session.close)

    def enter_rows(self, rows=ROWS):
        for row, numbers in enumerate(rows, start=1):
            self.session.read_until(prompt(row))
            self.session.type(numbers + "\n")

    def test_first_prompt_then_waits_for_numbers(self):
        self.session.read_until(prompt(1))
        self.session.wait_until_reading(os.ttyname(self.session.slave))
        self.assertEqual(self.session.drain(), prompt(1))

    def test_session_looks_as_typed(self):
        self.enter_rows()
        self.session.wait_for_key_wait()
        table = "".join(f"{line}\r\n" for line in [
            "1 1 ", "2 6 ", "3 11 ", "4 16 ", "5 2 ", "6 7 ", "7 12 ", "8 17 ", "9 3 ", "10 8 ",
            "11 13 ", "12 18 ", "13 4 ", "14 9 ", "15 14 ", "16 19 ", "17 5 ", "18 10 ",
            "19 15 ", "20 20 "])
        typed = "".join(f"{prompt(row)}{numbers}\r\n" for row, numbers in enumerate(ROWS, 1))
        self.assertEqual(self.session.drain(), typed + "Result:\r\n" + table + "Press Enter")

    def test_any_key_ends_the_wait_whole_and_unechoed(self):
        keys = [
            ("a letter", "k"),
            ("Enter", "\r"),
            ("Ctrl-C, taken as a key", "\x03"),
            ("Ctrl-Z, taken as a key", "\x1a"),
            ("an arrow key", "\x1b[A"),
            ("a function key", "\x1b[15~"),
            ("a letter of two bytes", "é"),
        ]
        for name, key in keys:
            with self.subTest(name):
                session = Session()
                self.addCleanup(session.close)
                self.session = session
                self.enter_rows()
                session.wait_for_key_wait()
                shown = len(session.screen)
                session.type(key)
                self.assertEqual(session.exit_status(), 0)
                self.assertEqual(session.screen[shown:], b"", "the key was echoed")
                self.assertEqual(session.pending_input(), b"", "the key left bytes behind")
                self.assertEqual(session.settings(), session.before)

    def test_wait_outlasts_what_was_typed_before_it(self):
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
        for signal_number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal.Signals(signal_number).name):
                session = Session()
                self.addCleanup(session.close)
                self.session = session
                self.enter_rows()
                session.wait_for_key_wait()
                self.assertNotEqual(session.settings(), session.before)
                session.process.send_signal(signal_number)
                self.assertEqual(session.exit_status(), -signal_number)
                self.assertEqual(session.settings(), session.before)

    def test_hang_up_ends_the_wait(self):
        # Under nohup the hangup is no signal, and the read itself must end.
        for ignore_hangup, status in ((False, -signal.SIGHUP), (True, 0)):
            with self.subTest(ignore_hangup=ignore_hangup):
                session = Session(ignore_hangup=ignore_hangup)
                self.addCleanup(session.close)
                self.session = session
                self.enter_rows()
                session.wait_for_key_wait()
                os.close(session.master)
                session.master = os.open("/dev/null", os.O_RDONLY)  # for close()
                self.assertEqual(session.process.wait(timeout=DEADLINE), status)

    def test_bad_input_is_reported_and_the_wait_follows(self):
        self.enter_rows(["1 2 3 4 5", "6 x"])
        screen = self.session.read_until("Press Enter")
        self.assertIn(prompt(3) + prompt(4) + "Result:\r\n", screen)
        self.assertIn('matrix-traversal: row 2, number 2: "x" is not an integer; '
                      "it and every later cell are 0\r\nPress Enter", screen)
        self.session.wait_until_reading("/dev/tty")
        self.session.type(" ")
        self.assertEqual(self.session.exit_status(), 1)
        self.assertEqual(self.session.settings(), self.session.before)


@unittest.skipIf(READ_SYSCALL is None, f"no read(2) number known for {platform.machine()}")
class InputFromAFile(unittest.TestCase):
    def test_prompts_share_a_line_and_the_key_still_comes_from_the_terminal(self):
        read_end, write_end = os.pipe()
        os.write(write_end, ("\n".join(ROWS) + "\n").encode())
        os.close(write_end)
        session = Session(stdin=read_end)
        os.close(read_end)
        self.addCleanup(session.close)
        screen = session.read_until("Press Enter")
        self.assertTrue(screen.startswith(
            "".join(prompt(row) for row in range(1, 5)) + "Result:\r\n1 1 \r\n"), screen)
        session.wait_until_reading("/dev/tty")
        session.type("x")
        self.assertEqual(session.exit_status(), 0)
        self.assertEqual(session.settings(), session.before)


class WithoutAControllingTerminal(unittest.TestCase):
    def test_ends_without_waiting(self):
        # The terminal is the program's standard input and output, but not its
        # controlling terminal: nobody is there to press a key.
        session = Session(controlling=False)
        self.addCleanup(session.close)
        for row, numbers in enumerate(ROWS, start=1):
            session.read_until(prompt(row))
            session.type(numbers + "\n")
        self.assertEqual(session.exit_status(), 0)
        self.assertTrue(session.screen.endswith(b"20 20 \r\nPress Enter"))
        self.assertEqual(session.settings(), session.before)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
