"""The Windows build at a terminal, under Wine: Wine's console drawn on a
pseudo-terminal, typed at as a person would.  Wine draws some blanks as
cursor moves, so the tests compare what the screen shows.

Usage: wine_console_test.py PROGRAM.exe [WINE]
"""

import sys
import termios
import time
import unittest

from pty_session import ROWS, SAMPLE_SCREEN, Screen, Session

COMMAND = []

# The Windows key wait gives no sign that it has begun, so the tests give a
# program that wrongly ends at once this long to do so.
GRACE = 2.0  # seconds


def prompt(row):
    return f"Enter 5 numbers for {row} string:"


def type_at_console(session, text):
    """Types once Wine's console has the terminal: it takes it out of line
    mode when it starts reading, and anything typed before then is read by
    the terminal's line discipline instead, as a person typing early sees."""
    session.wait_until(lambda: not session.settings()[3] & termios.ICANON,
                       "took the terminal out of line mode")
    session.type(text)


class WineConsole(unittest.TestCase):
    def start(self, rows):
        session = Session(COMMAND)
        self.addCleanup(session.close)
        for row, numbers in enumerate(rows, start=1):
            session.show(prompt(row))
            type_at_console(session, numbers + "\r")
        session.show("Press Enter")
        return session

    def expect_waiting(self, session):
        end = time.monotonic() + GRACE
        while time.monotonic() < end:
            session.read_some(0.05)
            self.assertIsNone(session.process.poll(), "ended without a key")

    def test_first_prompt_then_waits_for_numbers(self):
        session = Session(COMMAND)
        self.addCleanup(session.close)
        session.show(prompt(1))
        self.expect_waiting(session)
        self.assertEqual(Screen(session.screen).text(), prompt(1))

    def test_looks_as_on_linux_and_any_key_ends_the_wait(self):
        keys = [("a letter", "k"), ("Enter", "\r"), ("Ctrl-C, taken as a key", "\x03"),
                ("an arrow key", "\x1b[A")]
        for name, key in keys:
            with self.subTest(name):
                session = self.start(ROWS)
                self.expect_waiting(session)
                shown = Screen(session.screen).text()
                self.assertEqual(shown, SAMPLE_SCREEN)
                type_at_console(session, key)
                self.assertEqual(session.exit_status(), 0)
                self.assertEqual(Screen(session.screen).text(), shown, "the key was echoed")
                self.assertEqual(session.settings(), session.before)

    def test_bad_input_is_reported_and_the_wait_follows(self):
        session = self.start(["1 2 3 4 5", "6 x"])
        self.expect_waiting(session)
        screen = Screen(session.screen).text()
        self.assertIn(prompt(3) + " " + prompt(4) + " Result:\n1 1\n", screen)
        self.assertTrue(screen.endswith(
            '\nmatrix-traversal: row 2, number 2: "x" is not an integer; '
            "it and every later cell are 0\nPress Enter"), screen)
        type_at_console(session, " ")
        self.assertEqual(session.exit_status(), 1)


if __name__ == "__main__":
    program = sys.argv.pop(1)
    runner = sys.argv.pop(1) if len(sys.argv) > 1 else "wine"
    COMMAND = [runner, program]
    # A broken program fails at its first missed screen, not at every one.
    unittest.main(verbosity=2, failfast=True)
