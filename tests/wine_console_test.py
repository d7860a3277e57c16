"""The Windows build at a terminal, under Wine: Wine's console drawn on a
pseudo-terminal, typed at as a person would.  Wine draws some blanks as
cursor moves, so the tests compare what the screen shows.

Usage: wine_console_test.py PROGRAM.exe [--emulator WINE] --watch CONSOLE_WATCH.exe
"""

import os
import re
import sys
import tempfile
import termios
import time
import unittest

from harness.compare import check_same
from harness.expected import (CLOSING_PROMPT, ROWS, SAMPLE_SCREEN, WORKED_EXAMPLE_OUTPUT,
                              not_an_integer)
from harness.expected import prompt as typed_prompt
from harness.pty_session import Screen, Session
from harness.pyte_python import with_pyte
from harness.run_program import rows_in_a_file, take_emulator

COMMAND = []
WATCH = []  # console_watch.exe under Wine, with the program as its first argument
# What the program writes where standard output is not the console, and
# where that comes from.
WINDOWS_OUTPUT = WORKED_EXAMPLE_OUTPUT.replace("\n", "\r\n").encode()
CRLF_MODEL = "the model, tests/harness/expected.py, each line ended by CR LF"

# Wine's console leaves the terminal's ISIG on, so a Ctrl-C typed at the
# terminal is the kernel's SIGINT, and Wine raises the console's Ctrl-C
# event from it whatever the console's input mode; its default handler ends
# the program with status 0.  A Ctrl-C that enters the console's input as a
# key, as console_watch writes it, is what the input mode decides on: with
# ENABLE_PROCESSED_INPUT the console raises the event, without it the key
# is read.
ENABLE_PROCESSED_INPUT = 0x1
WATCH_REPORT = re.compile(r"console_watch: held at (?P<held>.*); Ctrl-C event: (?P<event>yes|no); "
                          r"status (?P<status>\d+); mode 0x(?P<before>[0-9a-f]+) before, "
                          r"0x(?P<after>[0-9a-f]+) after")
HELD = re.compile(r"(\w+) in mode 0x([0-9a-f]+)")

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
    def start(self, rows, ahead="", command=None):
        """Types the rows, and after the last one the keys `ahead` in the
        same write, before "Press Enter" appears."""
        session = Session(command or COMMAND)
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
        # (Wine ends the program at a Ctrl-C typed here with status 0, the
        # status of this run, whatever the program does: see
        # test_ctrl_c_is_a_key_for_the_whole_wait for what the wait does.)
        keys = [("a letter", "k"), ("Enter", "\r"), ("Ctrl-C, taken as a key", "\x03"),
                ("an arrow key", "\x1b[A")]
        for name, key in keys:
            with self.subTest(name):
                session = self.start(ROWS)
                self.expect_waiting(session)
                shown = Screen(session.screen).text()
                check_same(self, "the model, tests/harness/expected.py",
                           ("the console", SAMPLE_SCREEN, shown), came_from="the console showed")
                type_at_console(session, key)
                self.assert_ended_as_it_began(session, 0)
                self.assertEqual(Screen(session.screen).text(), shown, "the key was echoed")

    def test_keys_typed_before_the_prompt_do_not_end_the_wait(self):
        session = self.start(ROWS, ahead="xyz\r")
        self.expect_waiting(session)
        type_at_console(session, "k")
        self.assert_ended_as_it_began(session, 0)

    def test_ctrl_c_is_a_key_for_the_whole_wait(self):
        """The program is held in its wait, at the first call of a function
        of the C runtime, while console_watch writes a Ctrl-C into the
        console's input: as _getch is about to read the key, and after it
        has read a first key, where the rest of a key is read away.  The run
        has bad input, so the Ctrl-C read as a key ends it with status 1;
        the Ctrl-C event would end it with Wine's 0."""
        # (case, and each function the program is held at with the key written there)
        cases = [("as the wait begins", [("_getch", "ctrl-c")]),
                 ("after a first key", [("_getch", "k"), ("_kbhit", "ctrl-c")])]
        for name, holds in cases:
            with self.subTest(name):
                session, report = self.watched(holds)
                held = HELD.findall(report["held"])
                self.assertEqual([function for function, _ in held],
                                 [function for function, _ in holds], "not held where asked")
                for function, mode in held:
                    self.assertFalse(int(mode, 16) & ENABLE_PROCESSED_INPUT,
                                     f"the console processed Ctrl-C at {function}")
                self.assertEqual(report["event"], "no", "the Ctrl-C was a Ctrl-C event")
                self.assertEqual(int(report["status"]), 1, "the Ctrl-C did not end the wait")
                # The user's mode, which takes Ctrl-C as the event, is back.
                self.assertTrue(int(report["before"], 16) & ENABLE_PROCESSED_INPUT)
                self.assertEqual(report["after"], report["before"], "the mode was not put back")
                self.assert_ended_as_it_began(session, 0)

    def test_control_events_end_it_with_the_users_mode_back(self):
        """Ctrl-Break, the console closed, a logoff or a shutdown during the
        wait end the program whatever the console's mode: the user's mode,
        which takes Ctrl-C as the event, is back first.  console_watch hands
        the event over while _getch reads the key in a mode of its own.  The
        run has bad input, so a key would end it with status 1; the default
        handler ends it with Wine's 0."""
        for event in ("ctrl-break", "ctrl-close", "ctrl-logoff", "ctrl-shutdown"):
            with self.subTest(event):
                session, report = self.watched([("_getch", event)])
                self.assertEqual(int(report["status"]), 0, "the event did not end the program")
                self.assertTrue(int(report["before"], 16) & ENABLE_PROCESSED_INPUT)
                if report["after"] != report["before"]:
                    self.fail(f"expected: the user's mode 0x{report['before']} back after "
                              f"{event}; came: mode 0x{report['after']}")
                self.assert_ended_as_it_began(session, 0)

    def watched(self, holds):
        """Runs the program, its rows bad, under console_watch, held at each
        (function, key) of `holds` in turn; gives the session and the
        watch's report."""
        command = WATCH + [f"{function}:{key}" for function, key in holds]
        session = self.start(["1 2 3 4 5", "6 x"], command=command)
        session.watch(lambda: WATCH_REPORT.search(Screen(session.screen).text()),
                      what="reported what the watch saw")
        return session, WATCH_REPORT.search(Screen(session.screen).text())

    def test_esc_alone_waits_for_the_next_key_and_takes_it(self):
        # Wine's console, as for any program that calls _getch: an ESC alone
        # is held until the next key, and the two are read as one, so that
        # the next key ends the wait and reaches nobody else.
        session = self.start(ROWS)
        type_at_console(session, "\x1b")
        self.expect_waiting(session)
        type_at_console(session, "k")
        self.assert_ended_as_it_began(session, 0)
        self.assertEqual(Screen(session.screen).text(), SAMPLE_SCREEN, "a key was echoed")
        self.assertEqual(session.pending_input(), b"", "the key after ESC was left unread")

    def test_standard_input_from_a_file_leaves_only_ctrl_c(self):
        # Wine's console, as for any program that calls _getch: with
        # standard input from a file it leaves the terminal in line mode,
        # which echoes the keys, and no key ends the wait; a Ctrl-C, the
        # terminal's SIGINT, ends it with Wine's status 0.
        with rows_in_a_file() as rows:
            session = Session(COMMAND, stdin=rows)
        self.addCleanup(session.close)
        session.show(CLOSING_PROMPT)
        session.type("k\r")
        session.show(CLOSING_PROMPT + "k")
        self.expect_waiting(session)
        self.assertTrue(session.settings()[3] & termios.ICANON, "the terminal left line mode")
        session.type("\x03")
        self.assert_ended_as_it_began(session, 0)

    def test_no_key_wait_with_output_redirected(self):
        # Standard output in a file: "Press Enter" asked nobody.
        with rows_in_a_file() as rows, tempfile.TemporaryFile() as table:
            session = Session(COMMAND, stdin=rows, stdout=table)
            self.addCleanup(session.close)
            self.assert_ended_as_it_began(session, 0)
            table.seek(0)
            check_same(self, CRLF_MODEL, ("the file", WINDOWS_OUTPUT, table.read()))

    def test_no_key_wait_with_output_in_a_pipe(self):
        # `matrix-traversal | more`: "Press Enter" went into the pipe.
        reader, writer = os.pipe()
        with rows_in_a_file() as rows, open(writer, "wb") as pipe:
            session = Session(COMMAND, stdin=rows, stdout=pipe)
        self.addCleanup(session.close)
        self.assert_ended_as_it_began(session, 0)
        with open(reader, "rb") as table:
            check_same(self, CRLF_MODEL, ("the pipe", WINDOWS_OUTPUT, table.read()))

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
    with_pyte()
    EMULATOR = take_emulator(sys.argv) or ["wine"]
    at = sys.argv.index("--watch")
    WATCH = EMULATOR + [sys.argv[at + 1]]
    del sys.argv[at:at + 2]
    COMMAND = EMULATOR + [sys.argv.pop(1)]
    WATCH.append(COMMAND[-1])
    # A broken program fails at its first missed screen, not at every one.
    unittest.main(verbosity=2, failfast=True)
