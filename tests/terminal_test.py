"""The program at a terminal: a pseudo-terminal that is its controlling
terminal, typed at as a person would.

Usage: terminal_test.py PROGRAM
"""

import errno
import os
import platform
import signal
import sys
import time
import unittest

from pty_session import READ_SYSCALL, ROWS, SAMPLE_SCREEN, Screen, Session

PROGRAM = ""

# How far apart the bytes of a key arrive over a slow link: well within the
# moment that the program gives a key's late bytes.
PIECE_GAP = 0.005  # seconds


def prompt(row):
    return f"Enter 5 numbers for {row} string: "


@unittest.skipIf(READ_SYSCALL is None, f"no read(2) number known for {platform.machine()}")
class AtATerminal(unittest.TestCase):
    def start(self, **options):
        self.session = Session([PROGRAM], **options)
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
        table = "".join(f"{line}\r\n" for line in [
            "1 1 ", "2 6 ", "3 11 ", "4 16 ", "5 2 ", "6 7 ", "7 12 ", "8 17 ", "9 3 ", "10 8 ",
            "11 13 ", "12 18 ", "13 4 ", "14 9 ", "15 14 ", "16 19 ", "17 5 ", "18 10 ",
            "19 15 ", "20 20 "])
        typed = "".join(f"{prompt(row)}{numbers}\r\n" for row, numbers in enumerate(ROWS, 1))
        self.assertEqual(self.session.drain(), typed + "Result:\r\n" + table + "Press Enter")
        self.assertEqual(Screen(self.session.screen).text(), SAMPLE_SCREEN)

    def test_any_key_ends_the_wait_whole_and_unechoed(self):
        # A key's bytes come at once, or in pieces a few milliseconds apart,
        # as over a slow link; either way the key ends the wait whole, and
        # none of it is echoed or left for the shell.
        keys = [
            ("a letter", b"k", False),
            ("Enter", b"\r", False),
            ("Ctrl-C, taken as a key", b"\x03", False),
            ("Ctrl-Z, taken as a key", b"\x1a", False),
            ("an arrow key", b"\x1b[A", False),
            ("a function key", b"\x1b[15~", False),
            ("a letter of two bytes", "é".encode(), False),
            ("an arrow key in pieces", b"\x1b[A", True),
            ("a function key in pieces", b"\x1b[15~", True),
            ("a letter of two bytes in pieces", "é".encode(), True),
        ]
        for name, key, in_pieces in keys:
            with self.subTest(name):
                session = self.start()
                self.enter_rows()
                session.wait_for_key_wait()
                shown = len(session.screen)
                for piece in [key[i:i + 1] for i in range(len(key))] if in_pieces else [key]:
                    session.type(piece)
                    time.sleep(PIECE_GAP)
                self.assertEqual(session.exit_status(), 0)
                self.assertEqual(session.screen[shown:], b"", "the key was echoed")
                self.assertEqual(session.pending_input(), b"", "the key left bytes behind")
                self.assertEqual(session.settings(), session.before)

    def test_no_key_wait_when_nothing_could_be_shown(self):
        # Standard output on a full disk: "Press Enter" never reached anyone,
        # so the program ends after the numbers, without reading /dev/tty.
        with open("/dev/full", "wb") as full:
            session = self.start(stdout=full)
        session.wait_until_reading(os.ttyname(session.slave))
        session.type("\n".join(ROWS) + "\n")
        session.wait_until_ended_without_reading("/dev/tty")
        self.assertEqual(session.exit_status(), 1)
        self.assertIn("matrix-traversal: cannot write to standard output: "
                      f"{os.strerror(errno.ENOSPC)}\r\n", session.drain())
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

    def test_hang_up_ends_the_wait(self):
        # Under nohup the hangup is no signal, and the read itself must end.
        for ignore_hangup, status in ((False, -signal.SIGHUP), (True, 0)):
            with self.subTest(ignore_hangup=ignore_hangup):
                session = self.start(ignore_hangup=ignore_hangup)
                self.enter_rows()
                session.wait_for_key_wait()
                os.close(session.master)
                session.master = os.open("/dev/null", os.O_RDONLY)  # for close()
                self.assertEqual(session.exit_status(), status)

    def test_bad_input_is_reported_and_the_wait_follows(self):
        self.start()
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
        session = Session([PROGRAM], stdin=read_end)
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
        session = Session([PROGRAM], controlling=False)
        self.addCleanup(session.close)
        for row, numbers in enumerate(ROWS, start=1):
            session.read_until(prompt(row))
            session.type(numbers + "\n")
        self.assertEqual(session.exit_status(), 0)
        self.assertTrue(session.screen.endswith(b"20 20 \r\nPress Enter"))
        self.assertEqual(session.settings(), session.before)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    # A broken program fails at its first missed screen, not at every one.
    unittest.main(verbosity=2, failfast=True)
