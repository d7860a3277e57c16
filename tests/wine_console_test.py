"""The Windows build at a terminal, under Wine: Wine's console drawn on a
pseudo-terminal, typed at as a person would.  Wine draws some blanks as
cursor moves, so the tests compare what the screen shows.

Usage: wine_console_test.py PROGRAM.exe [--emulator WINE]
"""

import os
import sys
import tempfile
import termios
import time
import unittest

from expected import CLOSING_PROMPT, ROWS, SAMPLE_SCREEN, WORKED_EXAMPLE_OUTPUT, not_an_integer
from expected import prompt as typed_prompt
from pty_session import Screen, Session
from run_program import rows_in_a_file, take_emulator

COMMAND = []

# The Windows key wait gives no sign that it has begun: no system call of
# the program's own to watch, no change of the terminal's settings.  So the
# tests that it waits give a program that wrongly ends this long to do so.
# A loaded machine can only make them weaker, never fail a right program.
GRACE = 2.0  # seconds


def prompt(row):
    """A row's prompt as the screen shows it: Wine draws its last blank as a
    cursor move."""
    return typed_prompt(row).rstrip()


def type_at_console(session, text):
    """Types once Wine's console has the terminal: it takes it out of line
    mode when it starts reading, and anything typed before then is read by
    the terminal's line discipline instead, as a person typing early sees."""
    session.wait_until(lambda: not session.settings()[3] & termios.ICANON,
                       "took the terminal out of line mode")
    session.type(text)


class WineConsole(unittest.TestCase):
    def start(self, rows, ahead=""):
        """Types the rows, and after the last one the keys `ahead` in the
        same write, before "Press Enter" appears."""
        session = Session(COMMAND)
        self.addCleanup(session.close)
        for row, numbers in enumerate(rows, start=1):
            session.show(prompt(row))
            type_at_console(session, numbers + "\r" + (ahead if row == len(rows) else ""))
        session.show(CLOSING_PROMPT)
        return session

    def assert_ended_as_it_began(self, session, status):
        self.assertEqual(session.exit_status(), status)
        # Wine's console puts the terminal's settings back after the program
        # has ended, a moment later.
        session.wait_for_settings(session.before, "put the terminal's settings back")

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
                self.assert_ended_as_it_began(session, 0)
                self.assertEqual(Screen(session.screen).text(), shown, "the key was echoed")

    def test_keys_typed_before_the_prompt_do_not_end_the_wait(self):
        session = self.start(ROWS, ahead="xyz\r")
        self.expect_waiting(session)
        type_at_console(session, "k")
        self.assert_ended_as_it_began(session, 0)

    def test_no_key_wait_with_output_redirected(self):
        # Standard output in a file: "Press Enter" asked nobody.
        with rows_in_a_file() as rows, tempfile.TemporaryFile() as table:
            session = Session(COMMAND, stdin=rows, stdout=table)
            self.addCleanup(session.close)
            self.assert_ended_as_it_began(session, 0)
            table.seek(0)
            self.assertEqual(table.read(), WORKED_EXAMPLE_OUTPUT.replace("\n", "\r\n").encode())

    def test_no_key_wait_with_output_in_a_pipe(self):
        # `matrix-traversal | more`: "Press Enter" went into the pipe.
        reader, writer = os.pipe()
        with rows_in_a_file() as rows, open(writer, "wb") as pipe:
            session = Session(COMMAND, stdin=rows, stdout=pipe)
        self.addCleanup(session.close)
        self.assert_ended_as_it_began(session, 0)
        with open(reader, "rb") as table:
            self.assertEqual(table.read(), WORKED_EXAMPLE_OUTPUT.replace("\n", "\r\n").encode())

    def test_bad_input_is_reported_and_the_wait_follows(self):
        session = self.start(["1 2 3 4 5", "6 x"])
        self.expect_waiting(session)
        screen = Screen(session.screen).text()
        self.assertIn(prompt(3) + " " + prompt(4) + " Result:\n1 1\n", screen)
        self.assertTrue(screen.endswith("\n" + not_an_integer(2, 2, '"x"') + CLOSING_PROMPT),
                        screen)
        type_at_console(session, " ")
        self.assert_ended_as_it_began(session, 1)


if __name__ == "__main__":
    COMMAND = (take_emulator(sys.argv) or ["wine"]) + [sys.argv.pop(1)]
    # A broken program fails at its first missed screen, not at every one.
    unittest.main(verbosity=2, failfast=True)
