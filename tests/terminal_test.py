"""The program at a terminal: a pseudo-terminal that is its controlling
terminal, typed at as a person would, and the program as a job of a
job-control shell.

Usage: terminal_test.py PROGRAM [--emulator CMD] [--no-stop-watch]
"""

import errno
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from harness.compare import check_same
from harness.expected import (CLOSING_PROMPT, ONE_TO_TWENTY, PROMPTS, ROWS, SAMPLE_SCREEN,
                              WORKED_EXAMPLE, WORKED_EXAMPLE_OUTPUT, not_an_integer, output_error,
                              prompt, table, table_lines)
from harness.job_shell import line_editor_settings, signal_name
from harness.pty_session import (DEADLINE, JobShell, Screen, SeenThroughProc, Session,
                                 adopt_orphans, assert_settings, gone, in_key_mode, is_stopped,
                                 process_state, run_tests, signal_pending)
from harness.pieces import Asleep, Pieces, Undecided, tried
from harness.pyte_python import with_pyte
from harness.run_program import rows_in_a_file, take_emulator

PROGRAM = []  # the program, after its emulator if it has one
EMULATED = False  # whether it runs under an emulator

# How long the pieces of a key lie apart in the cases about a slow link:
# far longer than the pause after ESC alone, and well within the time the
# program gives the rest of a key that has begun.
PIECE_PAUSE = 0.3  # seconds

# The time the program gives the rest of a key that has begun: a try whose
# rest went out later than this after its first piece says nothing, and is
# made again (see harness/pieces.py).
REST_OF_KEY = 1.0  # seconds

# More of the program's own sleep than the time it gives a begun key: a
# program still waiting after it waits for a new key.
BEGUN_KEY_OUTSLEPT = 1.5  # seconds

# The pause after ESC alone is 100 ms of the program's own sleep; this much
# sleep, with the ESC read, can only be a longer pause (the load lengthens
# the time a program waits to run, never the time it sleeps).
ESCAPE_SLEEP_BOUND = 0.3  # seconds


# What a wait for the program to take the first piece of a key (and sleep
# again, for the rest) expects, in words.
TOOK_THE_FIRST_PIECE = "took the first piece of the key and waited for the rest"

# A line typed after the rows, where no key is waited for: the program
# must leave it for the terminal's next reader, the shell.
TYPED_AFTER = b"echo typed after\n"


# How often a race with the program is run.  A key typed the instant
# "Press Enter" appears, or a continue sent hard after a stop, lands in the
# program's way only now and then; so many tries find a program that leaves
# the window open nearly every time, and take seconds where it is closed.
# The pauses go to several programs in turn, as how well the continue falls
# differs from one run of the program to the next.
INSTANT_KEY_TRIES = 6  # for each key
PAUSED_PROGRAMS = 4
PAUSES = 150  # for each


def spread(pause):
    """Busy for a few microseconds, 2 longer for each of 32 pauses in turn:
    sent after it, a continue falls at every moment of the program's answer
    to the stop before it (not yet taken, being handled, stopped)."""
    end = time.perf_counter() + (pause % 32) * 2e-6
    while time.perf_counter() < end:
        pass


def with_flag(settings, field, flag, on):
    """`settings` with `flag` of the flag word `field` set or cleared."""
    words = list(settings)
    words[field] = words[field] | flag if on else words[field] & ~flag
    return words


def with_control(settings, index, char):
    """`settings` with the control character `index` as `char`."""
    controls = list(settings[6])
    controls[index] = char
    return settings[:6] + [controls]


# The signals that end a process unless it catches them, as this system
# has them: all but those that cannot be caught, those whose default leaves
# the process running, and the stops.
TERMINATING_SIGNALS = sorted(signal.valid_signals() - {
    signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGURG, signal.SIGWINCH,
    signal.SIGCONT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU})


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
            # Alt-[ and Alt-O begin as an arrow key does: each ends the
            # wait once the program has given up on the rest of the key.
            ("Alt-[ alone", [b"\x1b["]),
            ("Alt-O alone", [b"\x1bO"]),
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
                self.decided(lambda: self.type_in_pieces(pieces))

    def decided(self, attempt):
        """Runs `attempt()` until a try whose pieces went out within the
        program's bound; skips the case, with the gaps, where none did."""
        try:
            return tried(attempt, REST_OF_KEY)
        except Undecided as undecided:
            self.skipTest(str(undecided))

    def type_in_pieces(self, pieces):
        """Types a key at the key wait as its `pieces`, each once the
        program has taken those before it and a pause has passed: the key
        ends the wait, unechoed and whole."""
        session = self.start()
        self.enter_rows()
        session.wait_for_key_wait()
        shown = len(session.screen)
        delivery = Pieces(session, REST_OF_KEY)
        for at, piece in enumerate(pieces):
            if at:
                delivery.judged(lambda: session.wait_until_typed_taken(TOOK_THE_FIRST_PIECE))
                time.sleep(PIECE_PAUSE)
                delivery.still_waiting("waited for the rest of the key")
            delivery.type(piece, last=at == len(pieces) - 1)
        self.assertEqual(session.exit_status(), 0)
        self.assertEqual(session.screen[shown:], b"", "the key was echoed")
        self.assertEqual(session.pending_input(), b"", "the key left bytes behind")
        self.assertEqual(session.settings(), session.before)

    def test_keys_end_the_wait_with_input_flags_of_stty_on(self):
        # `stty igncr`, `stty istrip` or `stty inlcr` typed before the run:
        # the key mode reads each byte as it came, so that Enter (a CR), a
        # letter of two bytes above 127 and a plain letter end the wait
        # whole, nothing of them echoed or left for the shell, and the flag
        # is on again after.  The first byte of a letter alone begins a key:
        # the wait gives it its second to finish (less a clock tick, by
        # which a timer may round), which a load can only lengthen.  Each
        # key: its bytes, and how long the wait takes at least.
        flags = [("igncr", termios.IGNCR), ("istrip", termios.ISTRIP),
                 ("inlcr", termios.INLCR)]
        keys = [("Enter", b"\r", 0), ("a letter of two bytes", "é".encode(), 0),
                ("the first of its bytes alone", "é".encode()[:1], 0.99), ("a letter", b"k", 0)]
        for flag_name, flag in flags:
            for key_name, key, at_least in keys:
                with self.subTest(flag_name, key=key_name), rows_in_a_file() as rows:
                    session = Session(["sh", "-c", f'stty {flag_name} </dev/tty && exec "$@"',
                                       "sh", *PROGRAM], stdin=rows)
                    self.addCleanup(session.close)
                    user = with_flag(session.before, 0, flag, True)
                    session.wait_for_key_wait()
                    shown = len(session.screen)
                    written = time.monotonic()
                    session.type(key)
                    session.watch(lambda session=session: session.process.poll() is not None,
                                  what=f"ended at {key_name} with {flag_name} on")
                    took = time.monotonic() - written
                    if took < at_least:
                        raise AssertionError(f"expected: the wait for the rest of the key, "
                                             f"{at_least} s at least; came: over in {took:.2f} s")
                    self.assertEqual(session.exit_status(), 0)
                    self.assertEqual(session.screen[shown:], b"", "the key was echoed")
                    self.assertEqual(session.pending_input(), b"", "the key left bytes behind")
                    assert_settings(session.settings(), user,
                                    f"the user's settings, {flag_name} on")

    def test_key_typed_the_instant_the_prompt_appears(self):
        # A key that comes the moment "Press Enter" is on the screen, as a
        # paste or a fast driver sends it, ends the wait unechoed and whole:
        # the key mode, with its flush of what was typed before, is on
        # before the prompt is written.
        for name, key in (("a letter", b"k"), ("an arrow key", b"\x1b[A")):
            for attempt in range(INSTANT_KEY_TRIES):
                with self.subTest(name, attempt=attempt):
                    session = self.start()
                    self.enter_rows()
                    session.read_until(CLOSING_PROMPT)
                    session.type(key)
                    shown = session.screen.index(CLOSING_PROMPT.encode()) + len(CLOSING_PROMPT)
                    session.watch(lambda: session.process.poll() is not None,
                                  lambda: session.screen[shown:] and "the key was echoed",
                                  "ended at the key")
                    self.assertEqual(session.exit_status(), 0)
                    self.assertEqual(session.screen[shown:], b"", "the key was echoed")
                    self.assertEqual(session.pending_input(), b"", "the key left bytes behind")
                    self.assertEqual(session.settings(), session.before)

    def type_rows_with_output_in(self, sink):
        """Types the rows at the terminal with standard output in `sink`,
        and a line after them: "Press Enter" reaches nobody there, so the
        program must end after the numbers without touching the terminal,
        and leave that line for the shell."""
        session = self.start(stdout=sink)
        session.wait_until_reading(os.ttyname(session.slave))
        session.type("\n".join(ROWS).encode() + b"\n" + TYPED_AFTER)
        session.wait_until_ended_without_reading("/dev/tty")
        left = session.pending_input()
        if left != TYPED_AFTER:
            raise AssertionError(f"expected: {TYPED_AFTER!r} left for the shell; came: {left!r} "
                                 "left, the rest read as for a key")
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
            check_same(self, "the model, tests/harness/expected.py",
                       ("the file", WORKED_EXAMPLE_OUTPUT.encode(), table.read()))
        self.assertEqual(session.settings(), session.before)

    def test_no_key_wait_with_output_in_a_pipe(self):
        # `matrix-traversal | tee table.txt`, `| less`, `$(...)`: the table
        # goes into a pipe, and so does "Press Enter".  `> /dev/null` is no
        # terminal either, though a device.  Each case gives the reading
        # end (None where nothing can be read back) and the writing end.
        sinks = [("a pipe", os.pipe),
                 ("/dev/null", lambda: (None, os.open(os.devnull, os.O_WRONLY)))]
        for name, open_sink in sinks:
            with self.subTest(name):
                reader, sink = open_sink()
                with open(sink, "wb") as sink_file:
                    session = self.type_rows_with_output_in(sink_file)
                self.assertEqual(session.exit_status(), 0)
                if reader is not None:
                    with open(reader, "rb") as table:
                        self.assertEqual(table.read(), WORKED_EXAMPLE_OUTPUT.encode())
                self.assertEqual(session.settings(), session.before)

    def test_what_the_terminal_holds_beyond_the_key_is_dropped(self):
        # A paste, or keys typed ahead, reach the terminal in the same write
        # as the key that ends the wait: none of it is left for the shell,
        # which would run the pasted command line.
        paste = b"rm -rf x\rls\r"
        for name, key in (("a letter", b"k"), ("Enter", b"\r"), ("an arrow key", b"\x1b[A"),
                          ("a letter of two bytes", "é".encode())):
            with self.subTest(name):
                session = self.start()
                self.enter_rows()
                session.wait_for_key_wait()
                shown = len(session.screen)
                session.type(key + paste)
                self.assertEqual(session.exit_status(), 0)
                self.assertEqual(session.pending_input(), b"", "the paste was left for the shell")
                self.assertEqual(session.screen[shown:], b"", "the paste was echoed")
                self.assertEqual(session.settings(), session.before)

    def test_escape_alone_ends_the_wait_after_its_pause(self):
        # The one promise about time: ESC alone ends the wait after a pause
        # of 100 ms.  Measured from the ESC written to the end seen, the
        # pause can only be lengthened by a loaded machine, never
        # shortened: so "not before 100 ms" holds (less a clock tick, by
        # which a timer may round).  That it is not much longer is judged
        # on what the program did: the time it slept once it had read the
        # ESC, which no load lengthens.
        session = self.start()
        self.enter_rows()
        session.wait_for_key_wait()
        written = time.monotonic()
        session.type(b"\x1b")
        session.watch(lambda: session.process.poll() is not None or session.queued_input() == 0,
                      what="read the ESC")
        asleep = Asleep(session.pid)
        if asleep.busy is None and session.process.poll() is None:
            self.skipTest(f"/proc/{session.pid}/schedstat cannot be read")

        def slept_too_long():
            slept = asleep.at_least(lambda pid: process_state(pid) not in ("Z", "gone"))
            return (slept is not None and slept > ESCAPE_SLEEP_BOUND
                    and f"still waiting, having slept {slept:.3f} s since it read the ESC")

        session.watch(lambda: session.process.poll() is not None, slept_too_long,
                      "ended after the pause after ESC")
        took = time.monotonic() - written
        self.assertEqual(session.process.returncode, 0)
        if took < 0.09:
            self.fail(f"expected: the program ended 100 ms after the ESC at the soonest; "
                      f"came: it ended {took:.3f} s after")
        self.assertEqual(session.pending_input(), b"")
        self.assertEqual(session.settings(), session.before)

    def test_ctrl_c_interrupts_while_the_numbers_are_typed(self):
        # Only the key wait takes Ctrl-C as a key: while the numbers are
        # typed, the terminal's line mode is the user's, and Ctrl-C ends the
        # program as it ends any other.
        session = self.start()
        self.enter_rows(ROWS[:1])
        session.read_until(prompt(2))
        session.type("6 7")
        session.wait_until_reading(os.ttyname(session.slave))
        session.type("\x03")
        self.assertEqual(session.exit_status(), -signal.SIGINT)
        self.assertNotIn(CLOSING_PROMPT, session.drain())
        self.assertEqual(session.settings(), session.before)


    def start_through_tee(self, path):
        """The program as `matrix-traversal | tee PATH` starts it: its
        output through a pipe to tee, which writes to the file and to the
        terminal.  Returns tee."""
        read_end, write_end = os.pipe()
        try:
            session = self.start(stdout=write_end)
        finally:
            os.close(write_end)
        try:
            tee = subprocess.Popen(["tee", path], stdin=read_end, stdout=session.slave,
                                   start_new_session=True)
        finally:
            os.close(read_end)

        def end_tee():
            tee.kill()
            tee.wait()

        self.addCleanup(end_tee)
        return tee

    def test_typed_with_output_in_a_file_or_through_tee(self):
        # The rows typed at the terminal with standard output in a file: the
        # prompts go into the file, and the screen shows only what was
        # typed.  Through tee: each prompt shows before its row is typed, and
        # the screen looks as without tee.  Either way the file gets the
        # whole output, and no key is waited for.
        cases = [("> table.txt", False, "\n".join(ROWS)),
                 ("| tee table.txt", True, SAMPLE_SCREEN)]
        for name, through_tee, shown in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "table.txt")
                if through_tee:
                    tee = self.start_through_tee(path)
                else:
                    with open(path, "wb") as table:
                        self.start(stdout=table)
                session = self.session
                for row, numbers in enumerate(ROWS, start=1):
                    session.wait_until_reading(os.ttyname(session.slave))
                    if through_tee:
                        session.read_until(prompt(row))
                    session.type(numbers + "\n")
                session.wait_until_ended_without_reading("/dev/tty")
                self.assertEqual(session.exit_status(), 0)
                if through_tee:
                    self.assertEqual(tee.wait(timeout=DEADLINE), 0)
                with open(path, "rb") as table:
                    self.assertEqual(table.read(), WORKED_EXAMPLE_OUTPUT.encode())
                self.assertEqual(Screen(session.drain()).text(), shown)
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

    def caught_before_the_wait(self):
        """The signals that the program catches before its wait: none of its
        own, but a sanitizer's runtime catches the faults (SIGSEGV, SIGBUS,
        ...) for its report, and the wait puts that action back."""
        session = Session(PROGRAM)
        try:
            session.wait_until_reading(os.ttyname(session.slave))
            with open(f"/proc/{session.pid}/status") as f:
                mask = next(int(line.split()[1], 16) for line in f
                            if line.startswith("SigCgt:"))
        finally:
            session.close()
        return {number for number in TERMINATING_SIGNALS if mask & (1 << (number - 1))}

    def test_signals_during_the_wait_restore_the_terminal(self):
        # Every signal that ends a process unless caught, as the system
        # lists them (the real-time ones included): each ends the program as
        # its earlier action would (the default, but where a sanitizer
        # caught it), with the terminal's settings put back first.  Signals
        # that dump core here dump none.  Under an emulator (QEMU) only the
        # standard signals: it keeps real-time signals for itself and maps
        # the others.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        # (An emulator catches every signal itself, to hand it on.)
        caught = set() if EMULATED else self.caught_before_the_wait()
        for signal_number in TERMINATING_SIGNALS:
            if EMULATED and signal_number >= signal.SIGRTMIN:
                continue
            with self.subTest(signal_name(signal_number)):
                with rows_in_a_file() as rows:
                    session = self.start(stdin=rows)
                session.wait_for_key_wait()
                self.assertNotEqual(session.settings(), session.before)
                session.process.send_signal(signal_number)
                status = session.exit_status()
                if signal_number not in caught:
                    self.assertEqual(status, -signal_number)
                self.assertEqual(session.settings(), session.before)

    def test_signals_of_the_c_library_are_left_to_it(self):
        # The signals below SIGRTMIN that the C library keeps for itself
        # (glibc's 32 and 33), which the system lists with none of the
        # others: the wait neither catches nor blocks them, so that one
        # ends the program at once, by its default action, and the key mode
        # stays on the terminal.  Natively only: an emulator maps them.
        kept = [] if EMULATED else sorted(set(range(1, signal.SIGRTMIN)) - signal.valid_signals())
        for signal_number in kept:
            with self.subTest(signal_number):
                with rows_in_a_file() as rows:
                    session = self.start(stdin=rows)
                session.wait_for_key_wait()
                os.kill(session.pid, signal_number)
                self.assertEqual(session.exit_status(), -signal_number)
                self.assertTrue(in_key_mode(session.settings()),
                                "expected: the key mode left on; came: other settings")

    def test_what_was_typed_is_dropped_however_the_wait_ends(self):
        # Keys that came while the program was stopped (SIGSTOP, which it
        # cannot catch) are still queued when a signal ends it: they are
        # dropped with the program's end, not left for the shell.
        with rows_in_a_file() as rows:
            session = self.start(stdin=rows)
        session.wait_for_key_wait()
        session.process.send_signal(signal.SIGSTOP)
        session.watch(lambda: process_state(session.pid) == "T", what="stopped")
        session.type(b"\x1b[1;5Aecho typed ahead\r")
        session.process.send_signal(signal.SIGTERM)
        session.process.send_signal(signal.SIGCONT)
        self.assertEqual(session.exit_status(), -signal.SIGTERM)
        self.assertEqual(session.settings(), session.before)
        self.assertEqual(session.pending_input(), b"")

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
                # Taken by the program, which is back asleep in its wait.
                session.wait_until(
                    lambda: not signal_pending(session.pid, signal_number)
                    and session.in_key_wait(),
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
        self.session.expect(prompt(3) + prompt(4) + "Result:\r\n" in screen,
                            "wrote the prompts of rows 3 and 4 on one line, then the table")
        self.session.expect(
            not_an_integer(2, 2, '"x"').replace("\n", "\r\n") + CLOSING_PROMPT in screen,
            "wrote the error line of the word x, then Press Enter")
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
        session.expect(screen.startswith(PROMPTS + "Result:\r\n1 1 \r\n"),
                       "wrote every prompt on one line, then the table")
        session.wait_for_key_wait()
        session.type("x")
        self.assertEqual(session.exit_status(), 0)
        self.assertEqual(session.settings(), session.before)


# What another program may leave behind on the descriptors it hands on:
# standard input non-blocking (O_NONBLOCK), then the program started.
LEAVE_INPUT_NON_BLOCKING = ("import os, sys; os.set_blocking(0, False); "
                            "os.execvp(sys.argv[1], sys.argv[1:])")

def waiting_for_input(session):
    """Whether the program waits for its next row: asleep outside the key
    mode, with nothing typed left unread at the terminal."""
    return (session.queued_input() == 0 and session.asleep()
            and not in_key_mode(session.settings()))


class InputLeftNonBlocking(SeenThroughProc):
    def test_rows_that_come_later_are_waited_for(self):
        # Standard input left non-blocking by another program, a pipe or
        # the terminal: a read that finds nothing yet waits for the row,
        # as on a blocking one.  Each row is sent once the program waits
        # for it.
        for name in ("a pipe", "the terminal"):
            with self.subTest(name):
                reader, writer = os.pipe() if name == "a pipe" else (None, None)
                session = Session([sys.executable, "-c", LEAVE_INPUT_NON_BLOCKING, *PROGRAM],
                                  stdin=reader)
                self.addCleanup(session.close)
                if writer is not None:
                    os.close(reader)
                    self.addCleanup(os.close, writer)

                def went_on(session=session):
                    written = session.screen.decode(errors="replace")
                    error = re.search(r"matrix-traversal: [^\r\n]*", written)
                    return "Result:" in written and "wrote the table without its rows" + (
                        f" ({error.group()})" if error else "")

                for row, numbers in enumerate(ROWS, start=1):
                    session.read_until(prompt(row))
                    session.watch(lambda session=session: waiting_for_input(session),
                                  went_on, f"waited for row {row}")
                    if writer is not None:
                        os.write(writer, (numbers + "\n").encode())
                    else:
                        session.type(numbers + "\n")
                session.wait_for_key_wait()
                session.type("k")
                self.assertEqual(session.exit_status(), 0)
                session.expect(table(ONE_TO_TWENTY).replace("\n", "\r\n") in session.drain(),
                               "wrote the table of the rows sent")
                self.assertEqual(session.settings(), session.before)


class WithNoDescriptorLeft(SeenThroughProc):
    def test_ends_after_press_enter_with_no_descriptor_for_the_terminal(self):
        # `ulimit -n 3`: standard input, output and error take every
        # descriptor the program may have, and none is left to open the
        # terminal for the key.  It ends right after "Press Enter", with the
        # run's status, the settings untouched.  The limit comes once the
        # program reads its first row: a sanitizer's runtime or an emulator
        # opens files of its own at the start; and the short run ends at
        # Ctrl-D, not at a bad word, whose reading UndefinedBehaviorSanitizer
        # checks with a pipe of its own.  Each case: what is typed at each
        # prompt, the cells read, and the status.
        cases = [("the worked example", [numbers + "\n" for numbers in ROWS], ONE_TO_TWENTY, 0),
                 ("the input ended early (Ctrl-D)", ["1 2 3\n\x04"], [1, 2, 3], 1)]
        for name, rows, cells, status in cases:
            with self.subTest(name):
                session = Session(PROGRAM)
                self.addCleanup(session.close)
                session.read_until(prompt(1))
                session.wait_until_reading(os.ttyname(session.slave))
                resource.prlimit(session.pid, resource.RLIMIT_NOFILE, (3, 3))
                for row, typed in enumerate(rows, start=1):
                    session.read_until(prompt(row))
                    session.type(typed)
                session.watch(lambda session=session: session.process.poll() is not None,
                              lambda session=session: (
                                  session.settings() != session.before
                                  and "changed the terminal's settings"),
                              "ended after \"Press Enter\"")
                self.assertEqual(session.exit_status(), status)
                session.drain()
                written = session.screen.decode(errors="replace")
                session.expect(table(cells).replace("\n", "\r\n") in written
                               and written.endswith("\r\n" + CLOSING_PROMPT),
                               "wrote the table, and ended at \"Press Enter\"")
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
        session.read_until(CLOSING_PROMPT)  # it may reach this end after the exit
        session.drain()
        session.expect(session.screen.endswith(b"20 20 \r\n" + CLOSING_PROMPT.encode()),
                       "ended at \"Press Enter\", right after the table")
        self.assertEqual(session.settings(), session.before)


class UnderJobControl(SeenThroughProc):
    """The program as a job of an interactive shell: stopped and continued,
    started in the background, brought to the foreground."""

    def begun_key_at_the_wait(self):
        """Starts the program in the foreground of the job shell, types the
        rows, and at the key wait the first byte of é; returns (shell,
        session, delivery) once the program has taken that byte."""
        shell, session = self.start("foreground")
        for numbers in ROWS:
            session.type(numbers + "\n")
        session.wait_for_key_wait()
        delivery = Pieces(session, REST_OF_KEY)
        delivery.type(b"\xc3")
        delivery.judged(lambda: session.wait_until_typed_taken(TOOK_THE_FIRST_PIECE))
        return shell, session, delivery
    def start(self, where, *options, stdin=None):
        shell = JobShell(PROGRAM, where, *options, stdin=stdin)
        self.addCleanup(shell.close)
        self.editor = line_editor_settings(shell.session.before)
        return shell, shell.session

    def start_in_the_background(self, *options):
        with rows_in_a_file() as rows:
            return self.start("background", *options, stdin=rows)

    def press_a_key(self, shell, session, settings=None):
        """Presses a key in the wait: it ends the program, unechoed, and the
        terminal has `settings` again (the user's when it started)."""
        session.wait_for_key_wait()
        shown = len(session.screen)
        session.type("k")
        shell.expect("exited", "0")
        session.drain()  # an echo would be there by now
        self.assertEqual(session.screen[shown:], b"", "the key was echoed")
        self.assertEqual(session.settings(), session.before if settings is None else settings)

    def test_settings_changed_while_stopped_are_kept(self):
        # Stopped in the wait, the user changes a setting with stty at the
        # shell's prompt and brings the job back: the key mode is made from
        # the settings of then, and they are the ones left after the key,
        # not those that the program found when it started.
        changes = (
            (("kill", "SIGTSTP"), ("ixany",),
             lambda settings: with_flag(settings, 0, termios.IXANY, True)),
            (("raw", "SIGSTOP"), ("erase", "^H"),
             lambda settings: with_control(settings, termios.VERASE, b"\x08")),
            (("kill", "SIGTTOU"), ("-echoctl",),
             lambda settings: with_flag(settings, 3, termios.ECHOCTL, False)),
        )
        for stop, stty, change in changes:
            with self.subTest(stop[1], stty=" ".join(stty)):
                shell, session = self.start("foreground")
                for numbers in ROWS:
                    session.type(numbers + "\n")
                session.wait_for_key_wait()
                shell.tell(*stop)
                shell.expect("stopped", stop[1])
                shell.tell("stty", *stty)
                shell.expect("stty", "0")
                changed = change(session.before)
                self.assertNotEqual(changed, session.before)
                shell.tell("fg")
                shell.expect("continued")
                session.wait_for_key_wait()
                key_mode = session.settings()
                self.assertEqual(change(key_mode), key_mode,
                                 "the key mode is made from the settings before the stop")
                self.press_a_key(shell, session, changed)

    def test_rest_of_a_key_dropped_where_the_user_settings_came_back_first(self):
        # The shell's `fg` of the running job puts the user's settings back
        # before its continue reaches the job.  A key is half read then: its
        # rest comes in line mode, and a fatal signal ends the program
        # before it has the key mode back.  The rest was typed during the
        # wait, for the program: it is dropped, not left for the shell.
        # The signal must come while the program still waits for the rest:
        # within the bound of a begun key.
        def attempt():
            shell, session, delivery = self.begun_key_at_the_wait()
            termios.tcsetattr(session.slave, termios.TCSANOW, session.before)
            shown = len(session.screen)
            delivery.type(b"\xa9")
            # Echoed as the line mode does: the terminal holds it.
            delivery.judged(lambda: session.wait_until(lambda: b"\xa9" in session.screen[shown:],
                                                       "echoed the rest"))
            def terminate():
                try:
                    os.kill(session.pid, signal.SIGTERM)
                except ProcessLookupError:  # ended: the shell's report says how
                    pass

            delivery.sent(terminate, last=True)
            shell.expect("killed", "SIGTERM")
            self.assertEqual(session.settings(), session.before)
            self.assertEqual(session.pending_input(), b"", "the rest of the key was left")

        try:
            tried(attempt, REST_OF_KEY)
        except Undecided as undecided:
            self.skipTest(str(undecided))

    def test_paused_and_resumed_at_once_by_a_supervisor(self):
        # `kill -TSTP PID; kill -CONT PID` back to back, as a supervisor
        # pauses a program and resumes it, with no shell to see the stop:
        # wherever the continue falls in the program's answer to the stop,
        # it goes on waiting, never left stopped, and a key still ends it.
        for run in range(PAUSED_PROGRAMS):
            with self.subTest(run=run):
                shell, session = self.start("foreground", "--unwatched")
                for numbers in ROWS:
                    session.type(numbers + "\n")
                session.wait_for_key_wait()
                for pause in range(PAUSES):
                    os.kill(session.pid, signal.SIGTSTP)
                    spread(pause)
                    os.kill(session.pid, signal.SIGCONT)
                    session.watch(lambda: session.in_key_wait() and not is_stopped(session.pid),
                                  lambda: is_stopped(session.pid)
                                  and f"left stopped after {pause + 1} pauses",
                                  "went on waiting for a key")
                self.press_a_key(shell, session)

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

    def test_a_key_begun_before_a_stop_is_dropped_with_it(self):
        # The first byte of é, then a stop: what was typed goes with the
        # user's settings, the begun key with it.  Continued, the program
        # waits for a new key, not for the rest of that one, whose time
        # would run out and end the wait with no key: it sleeps on past
        # that time (its own sleep, which no load lengthens).  The stop
        # must come within the time the program gives the begun key: a try
        # whose stop went out later says nothing (see harness/pieces.py).
        def attempt():
            shell, session, delivery = self.begun_key_at_the_wait()
            delivery.sent(lambda: os.kill(session.pid, signal.SIGTSTP), last=True)
            shell.expect("stopped", "SIGTSTP", "user-settings")
            shell.tell("fg")
            shell.expect("continued")
            session.wait_for_key_wait()
            asleep = Asleep(session.pid)
            session.watch(lambda: (asleep.at_least(lambda pid: not gone(pid)) or 0)
                          > BEGUN_KEY_OUTSLEPT,
                          lambda: gone(session.pid) and "ended with no key typed after fg",
                          f"slept {BEGUN_KEY_OUTSLEPT} s after fg, waiting for a new key")
            self.press_a_key(shell, session)

        try:
            tried(attempt, REST_OF_KEY)
        except Undecided as undecided:
            self.skipTest(str(undecided))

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
        # wait stops the job until `fg`, before "Press Enter", and takes the
        # settings that the foreground has then, not those of the shell's
        # line editor.
        shell, session = self.start_in_the_background()
        shell.expect("stopped")
        session.read_until("20 20 \r\n")
        session.expect(session.screen.endswith(b"20 20 \r\n"), "ended at the table's last line")
        self.assertEqual(session.settings(), self.editor)
        shell.tell("fg")
        shell.expect("continued")
        self.press_a_key(shell, session)

    def test_terminal_lost_with_the_key_mode_on(self):
        # The shell takes the terminal back while the job waits in the key
        # mode, without stopping it, as when the subshell that led the job
        # has ended.  The job ends (here by a signal): it puts the user's
        # settings back where the terminal still holds its key mode, and
        # leaves the shell's alone where the shell has put its own on.
        for take, left in ((("take",), "user"), (("take", "editor"), "editor")):
            with self.subTest(" ".join(take)):
                shell, session = self.start("foreground")
                for numbers in ROWS:
                    session.type(numbers + "\n")
                session.wait_for_key_wait()
                shell.tell(*take)
                shell.tell("raw", "SIGTERM")
                shell.expect("killed", "SIGTERM")
                self.assertEqual(session.settings(),
                                 session.before if left == "user" else self.editor)

    def test_killed_in_the_background(self):
        for name in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(name):
                shell, session = self.start_in_the_background()
                shell.expect("stopped")
                shell.tell("kill", name)  # and SIGCONT, as the job is stopped
                shell.expect("killed", name, passing=("continued",))
                self.assertEqual(session.settings(), self.editor)

    def test_no_wait_in_the_background_where_it_cannot_stop(self):
        # With SIGTTIN or SIGTTOU ignored, or blocked, a background job
        # cannot wait for the foreground: it ends without a key and without
        # touching the terminal, which keeps the shell's settings.
        for option in ("--ignore", "--block"):
            for name in ("SIGTTIN", "SIGTTOU"):
                with self.subTest(option=option, signal=name):
                    shell, session = self.start_in_the_background(option, name)
                    shell.expect("exited", "0")
                    self.assertEqual(session.settings(), self.editor)

    def test_no_wait_where_started_by_a_shell_without_job_control(self):
        # A script's `&`, or `(matrix-traversal < rows &)`: the shell has no
        # job control and starts the command with SIGINT and SIGQUIT
        # ignored.  Even while it still has the foreground, it ends without
        # a key and never touches the terminal.  Either one ignored alone
        # (nohup, a trap) is no such start: it waits for a key.
        shell, session = self.start("foreground", "--ignore", "SIGINT", "--ignore", "SIGQUIT")
        for numbers in ROWS:
            session.type(numbers + "\n")
        shell.expect("exited", "0")
        self.assertEqual(session.settings(), session.before)
        # What the program wrote reaches the terminal's other end a moment
        # after it has gone.
        session.read_until(CLOSING_PROMPT)
        session.drain()
        session.expect(session.screen.endswith(CLOSING_PROMPT.encode()), "ended at Press Enter")
        for name in ("SIGINT", "SIGQUIT"):
            with self.subTest(alone=name):
                shell, session = self.start("foreground", "--ignore", name)
                for numbers in ROWS:
                    session.type(numbers + "\n")
                self.press_a_key(shell, session)

    def test_orphaned_in_the_background_ends_without_a_key(self):
        # `(matrix-traversal < rows &)`: the subshell that started it has
        # gone before "Press Enter", so nobody is left to bring the job to
        # the foreground, and the kernel ignores its stops.  It must end,
        # not wait for ever, and leave the terminal to the shell.  The test
        # takes the orphan in, to learn how it ended.
        adopt_orphans(True)
        self.addCleanup(adopt_orphans, False)
        rows, rows_writer = os.pipe()
        self.addCleanup(os.close, rows_writer)
        shell, session = self.start("background", "--orphaned", stdin=rows)
        os.close(rows)
        program = session.pid
        ended = []

        def end_the_orphan():
            if not ended:
                os.kill(program, signal.SIGKILL)
                os.waitpid(program, 0)

        self.addCleanup(end_the_orphan)
        shell.expect("orphaned")
        os.write(rows_writer, WORKED_EXAMPLE.encode())
        ended.append(session.wait_for_adopted(program))
        self.assertEqual(ended[0], 0)
        session.read_until(CLOSING_PROMPT)
        self.assertEqual(session.settings(), self.editor)

    def test_ctrl_z_stops_while_the_numbers_are_typed(self):
        # While the numbers are typed, the line mode is the user's, and
        # Ctrl-Z stops the job as it stops any other; `fg` brings it back
        # to the rest of the numbers.
        shell, session = self.start("foreground")
        session.read_until(prompt(1))
        session.type("1 2")
        session.wait_until_reading(os.ttyname(session.slave))
        session.type("\x1a")
        shell.expect("stopped", "SIGTSTP", "user-settings")
        shell.tell("fg")
        shell.expect("continued")
        session.type("\n".join(ROWS) + "\n")
        self.press_a_key(shell, session)

    def test_two_commands_in_one_write(self):
        # `kill -TERM %1; kill -CONT %1` on one line: the shell must take
        # both commands, not only the first, or the stopped job is never
        # continued to die of its signal.
        shell, session = self.start_in_the_background()
        shell.expect("stopped")
        shell.tell_at_once("raw SIGTERM", "raw SIGCONT")
        shell.expect("killed", "SIGTERM", passing=("continued",))
        self.assertEqual(session.settings(), self.editor)


class ProbeOfProc(SeenThroughProc):
    """The probe that decides whether the tests that watch /proc can run:
    where /proc shows no process (hidden here under an empty file system,
    in a mount namespace of the probe's own), it gives the reason at once,
    so that those tests are skipped with it instead of each failing at its
    deadline."""

    TESTS = os.path.dirname(os.path.abspath(__file__))
    PROBE = ("import sys; sys.path.insert(0, sys.argv[1]); "
             "from harness.pty_session import process_states_unseen; "
             "print(process_states_unseen())")
    # Run by sh as `sh -c HIDE PYTHON PROBE TESTS`.
    HIDE = 'mount -t tmpfs none /proc && exec "$0" -c "$1" "$2"'

    def probe(self, command):
        return subprocess.run(command, capture_output=True, text=True, timeout=60, check=False)

    def test_reason_given_where_process_states_cannot_be_read(self):
        seen = self.probe([sys.executable, "-c", self.PROBE, self.TESTS])
        self.assertEqual(seen.stdout.strip(), "None", seen.stderr)
        hidden = self.probe(["unshare", "--user", "--map-root-user", "--mount", "--fork",
                             "sh", "-c", self.HIDE, sys.executable, self.PROBE, self.TESTS])
        if hidden.returncode != 0:
            self.skipTest(f"/proc cannot be hidden in a namespace here: {hidden.stderr.strip()}")
        self.assertEqual(hidden.stdout.strip(),
                         "/proc/PID/stat cannot be read: " + os.strerror(errno.ENOENT))


if __name__ == "__main__":
    with_pyte()
    EMULATOR = take_emulator(sys.argv)
    EMULATED = bool(EMULATOR)
    PROGRAM = EMULATOR + [os.path.abspath(sys.argv.pop(1))]
    run_tests()
