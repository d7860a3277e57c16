"""The key wait at its edges: a terminal that has stopped reading when
"Press Enter" is written, a paste far larger than the terminal's buffer,
a paste with a pause in it, a paste written as an editor's terminal writes
it, and standard output on a terminal other than the controlling one.

Usage: key_wait_edges_test.py PROGRAM
"""

import os
import pty
import re
import resource
import select
import signal
import sys
import threading
import time
import tty

from harness import real_shells
from harness.compare import check_same
from harness.expected import CLOSING_PROMPT, WORKED_EXAMPLE_OUTPUT
from harness.pieces import Late, PacedWriter, Pieces, Undecided, WrittenApart, bytes_read, tried
from harness.pty_session import (DEADLINE, JobShell, Screen, SeenThroughProc, Session, asleep,
                                 gone, held_off, in_key_mode, in_the_foreground, process_state,
                                 run_tests, wait_for)
from harness.pyte_python import with_pyte
from harness.real_shells import AtShells
from harness.run_program import rows_in_a_file
from harness.stalled_output import fill_output, output_blocked

PROGRAM = []


def send(pid, number):
    """Sends signal `number` to process `pid`, which may have ended by now."""
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


class OutputBlockedAtPressEnter(SeenThroughProc):
    """The terminal stops reading (a stalled link, a frozen emulator) just
    before "Press Enter": its write would block.  The program must still
    answer its signals there, with the user's settings back first.  The
    job starts in the background, so that it writes the table and stops
    before "Press Enter"; its output is filled meanwhile, and `fg` brings
    it to that write."""

    def blocked_at_press_enter(self):
        with rows_in_a_file() as rows:
            shell = JobShell(PROGRAM, "background", stdin=rows)
        self.addCleanup(shell.close)
        session = shell.session
        shell.expect("stopped")
        session.read_until("20 20 \r\n")
        filler = fill_output(session)
        self.addCleanup(os.close, filler)
        shell.tell("fg")
        shell.expect("continued")
        self.wait_at_press_enter(session)
        return shell, session, filler

    def wait_at_press_enter(self, session):
        """Waits until the program is asleep in the key mode, in the
        terminal's foreground: it has taken the terminal and come to "Press
        Enter", which the terminal cannot take."""
        session.wait_until(lambda: (in_key_mode(session.settings()) and asleep(session.pid)
                                    and in_the_foreground(session.pid)),
                           "came to \"Press Enter\" in the key mode")

    def assert_ended_unread(self, shell, session, filler, name):
        """The program has ended by signal `name` with the terminal's output
        still unread, and put the user's settings back first."""
        session.watch(lambda: gone(session.pid), what=f"ended by {name} with its output blocked")
        shell.expect("killed", name)
        self.assertTrue(output_blocked(filler), "the terminal's output was read")
        self.assertEqual(session.settings(), session.before)

    def test_signals_end_the_program_at_a_blocked_press_enter(self):
        # Each case: the signals in the order sent, each taken before the
        # next is sent (two that are pending together come in by number,
        # whatever their order), and the one that must end the program.
        cases = [
            ("SIGTERM", [signal.SIGTERM], "SIGTERM"),
            ("SIGHUP", [signal.SIGHUP], "SIGHUP"),
            ("SIGTERM then SIGINT", [signal.SIGTERM, signal.SIGINT], "SIGTERM"),
            ("SIGQUIT then SIGHUP", [signal.SIGQUIT, signal.SIGHUP], "SIGQUIT"),
        ]
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps none
        for name, signals, ending in cases:
            with self.subTest(name):
                shell, session, filler = self.blocked_at_press_enter()
                for number in signals[:-1]:
                    os.kill(session.pid, number)
                    # (It may end at once, and its shell with it.)
                    session.watch(lambda number=number: not held_off(session.pid, number),
                                  what=f"took {signal.Signals(number).name}")
                send(session.pid, signals[-1])
                self.assert_ended_unread(shell, session, filler, ending)

    def test_stopped_and_continued_at_a_blocked_press_enter(self):
        # `kill -TSTP` from elsewhere (the key mode takes Ctrl-Z as a key):
        # the job stops with the user's settings back, `fg` brings it back
        # to the write, and a signal still ends it there.
        shell, session, filler = self.blocked_at_press_enter()
        os.kill(session.pid, signal.SIGTSTP)
        shell.expect("stopped", "SIGTSTP", "user-settings")
        shell.tell("fg")
        shell.expect("continued")
        self.wait_at_press_enter(session)
        os.kill(session.pid, signal.SIGTERM)
        self.assert_ended_unread(shell, session, filler, "SIGTERM")


# A paste as a terminal sends it, in one write, right behind the key: far
# more than the terminal's buffer (a few KiB), then a command line.  Each
# line of the filler is a command that does nothing at every shell and
# fits the line mode's limit (4095 bytes), so that where the filler reached
# the shell, the command line after it would run.
FILLER = (b": " + b"x" * 97 + b"\r") * 1000
assert len(FILLER) == 100_000


# The quiet after the key that ends the drop of what follows it: a second
# piece of a paste that went out later than this after the first may
# rightly reach the shell.
QUIET_AFTER_THE_KEY = 1.0  # seconds

# How long the drop goes on at most, from the key: a paste that took the
# test longer than this to send may rightly end in the shell.
LONGEST_DROP = 5.0  # seconds

# The pause within the paste below: well inside that quiet.
PASTE_PAUSE = 0.1  # seconds


def at_the_key_wait(shell):
    """Starts the program at `shell` and waits for its key wait; gives how
    much of the screen was there then."""
    shell.type_command("matrix-traversal < rows")
    shell.wait_for_key_wait(shell.program())
    shell.mark = len(shell.session.screen)
    return shell.mark


def decided(test, shell, attempt):
    """Makes `attempt` as tried() does, the case skipped where no try could
    decide it; the shell's settings must then be as before."""
    before = shell.settings()
    try:
        tried(attempt, QUIET_AFTER_THE_KEY)
    except Undecided as undecided:
        test.skipTest(str(undecided))
    test.assertEqual(shell.settings(), before)


class PasteBeyondTheTerminalsBuffer(AtShells):
    def test_the_paste_never_reaches_the_shell(self):
        # The drop ends after a quiet of 1 s, or 5 s after the key: a
        # try in which the test itself held the paste back that long
        # between two of its pieces, or took that long to send it all, says
        # nothing, and is made again (see harness/pieces.py).
        def case(shell):
            def attempt():
                shown = at_the_key_wait(shell)
                # The writes block until the terminal's reader has taken
                # them: a process of its own makes them, while the screen is
                # read.
                began = time.monotonic()
                paste = PacedWriter(shell.session.master, b"k" + FILLER + real_shells.PASTE)
                try:
                    shell.session.watch(lambda: paste.done() and not shell.program_pids(),
                                        what="taken the whole paste and ended")
                finally:
                    paste.stop()
                ended = time.monotonic() - began
                held, sent = paste.result()
                if held >= QUIET_AFTER_THE_KEY:
                    shell.type_command("")
                    raise Late(held, QUIET_AFTER_THE_KEY)
                # Sent in time, the paste may still wait in the terminal's
                # buffers for a program starved of a processor: where the
                # program took the drop's 5 s, the machine decided.
                if max(sent, ended) >= LONGEST_DROP:
                    shell.type_command("")
                    raise Late(max(sent, ended), LONGEST_DROP)
                answer = PasteThatPauses.answer_after_the_paste(shell)
                after = shell.session.screen[shown:].decode(errors="replace")
                self.assertFalse("pasted" in after,
                                 f"the paste reached the shell and ran, after {after.count(': x')} "
                                 f"of its {FILLER.count(b': x')} lines")
                self.assertEqual(answer, 0)

            decided(self, shell, attempt)

        self.at_each_shell(case, ("bash", "dash", "zsh"))


class PasteThatPauses(AtShells):
    def test_a_paste_with_a_pause_never_reaches_the_shell(self):
        # A paste right behind the key that the terminal sends in two
        # pieces, with a pause between them that is shorter than the quiet
        # that ends the drop, the second ending in a command line: none of
        # it reaches the shell.  A try whose second piece went out later
        # than that quiet says nothing (see harness/pieces.py).
        def case(shell):
            def attempt():
                shown = at_the_key_wait(shell)
                paste = Pieces(shell.session, QUIET_AFTER_THE_KEY)
                try:
                    paste.type(b"k: the first piece\r")
                    time.sleep(PASTE_PAUSE)
                    paste.type(b": the second piece\r" + real_shells.PASTE, last=True)
                finally:
                    shell.wait_until_ended()
                answer = self.answer_after_the_paste(shell)
                after = shell.session.screen[shown:].decode(errors="replace")
                if "pasted" in after:
                    self.fail(f"expected: the paste dropped whole, its pause {PASTE_PAUSE} s; "
                              f"came: its second piece reached the shell and ran, "
                              f"sent {paste.gap:.3f} s after the first")
                self.assertEqual(answer, 0)

            decided(self, shell, attempt)

        self.at_each_shell(case, ("bash", "dash", "zsh"))

    @staticmethod
    def answer_after_the_paste(shell):
        """The status that the shell gives for the last command: typed now,
        once what reached it before has run, as the shell runs what it gets
        in order."""
        shell.type_command(f'echo "status={shell.shell.status}@"')
        answer = []
        shell.session.watch(lambda: answer.append(re.search(r"status=(\d+)@", shell.written()))
                            or answer[-1], what="answered the command typed after the paste")
        return int(answer[-1].group(1))


class InputThatNeverStops(SeenThroughProc):
    def test_the_wait_ends_though_input_keeps_coming(self):
        # Behind the key, input that never pauses for long (a source of
        # reports left on, such as a mouse's motion): what follows the key
        # is dropped for a while, and then the wait ends all the same,
        # while the input still comes.
        with rows_in_a_file() as rows:
            session = Session(PROGRAM, stdin=rows)
        self.addCleanup(session.close)
        session.wait_for_key_wait()
        ended = threading.Event()

        def keep_typing():
            session.type(b"kx")
            while not ended.wait(0.1):  # the pace of the input, not a wait for an outcome
                session.type(b"x")

        typist = threading.Thread(target=keep_typing, daemon=True)
        typist.start()
        self.addCleanup(typist.join)
        self.addCleanup(ended.set)
        session.watch(lambda: session.process.poll() is not None,
                      lambda: not typist.is_alive() and "the input stopped first",
                      "ended while the input kept coming")
        self.assertEqual(session.process.returncode, 0)
        self.assertEqual(session.settings(), session.before)


class OutputOnAnotherTerminal(SeenThroughProc):
    def test_no_key_wait_with_output_on_another_terminal(self):
        # `matrix-traversal < rows > /dev/pts/N`, another window: "Press
        # Enter" shows there, where nobody's key can be read, so that no key
        # is waited for, and the controlling terminal is left alone.  Each
        # case: which side of another pseudo-terminal the output goes to
        # (the master side answers for its terminal's foreground as well).
        for side in ("terminal", "master"):
            with self.subTest(side):
                other, other_slave = pty.openpty()
                self.addCleanup(os.close, other)
                output, reader = (other_slave, other) if side == "terminal" else (other, other_slave)
                if side == "master":
                    # What the program writes is that terminal's input: read
                    # as it comes, not echoed back, from before the first
                    # byte (in line mode the last line, "Press Enter" with
                    # no line end, would never be read).
                    self.addCleanup(os.close, other_slave)
                    tty.setraw(other_slave)
                try:
                    with rows_in_a_file() as rows:
                        session = Session(PROGRAM, stdin=rows, stdout=output)
                finally:
                    if side == "terminal":
                        os.close(other_slave)
                self.addCleanup(session.close)
                session.watch(lambda session=session: session.process.poll() is not None,
                              lambda session=session: (
                                  session.settings() != session.before
                                  and "changed the controlling terminal's settings"),
                              "ended")
                self.assertEqual(session.process.returncode, 0)
                self.assertEqual(session.settings(), session.before)
                shown = read_until_closing_prompt(reader)
                if side == "terminal":
                    check_same(self, "the model, tests/harness/expected.py, CR LF as the "
                               "terminal writes a line end",
                               ("the other terminal", WORKED_EXAMPLE_OUTPUT.replace("\n", "\r\n")
                                .encode(), shown))
                else:
                    self.assertIn(CLOSING_PROMPT.encode(), shown)
                self.assertEqual(session.drain(), "", "wrote on the controlling terminal")


class UnderTimeout(SeenThroughProc):
    """`timeout` in a script: it runs the program in a process group of its
    own, outside the terminal's foreground, where a program that takes the
    terminal is stopped by it; `timeout --foreground` leaves it in the
    foreground, where it waits for its key.  At an interactive shell,
    timeout leads its job's group already, in the foreground: the program
    waits for its key there too, until timeout ends it."""

    def run_in_a_script(self, command):
        with rows_in_a_file() as rows:
            session = Session(["sh", "-c", command + ' "$0"; echo "status=$?@"', PROGRAM[0]],
                              stdin=rows)
        self.addCleanup(session.close)
        return session

    def status(self, session, what):
        found = []
        session.watch(lambda: found.append(re.search(r"status=(\d+)@", session.shown()))
                      or found[-1], what=what)
        return int(found[-1].group(1))

    def test_stopped_before_press_enter_until_timeout_ends_it(self):
        # The test ends timeout's wait itself, once the program has stopped:
        # SIGALRM is timeout's own timer running out.
        session = self.run_in_a_script(f"timeout {10 * DEADLINE}")
        found = []

        def stopped_after_the_table():
            found[:] = [(timeout, program) for timeout in children(session.pid)
                        for program in children(timeout)]
            return (bool(found) and process_state(found[0][1]) == "T"
                    and "20 20" in session.shown())

        session.wait_until(stopped_after_the_table, "wrote the table and stopped")
        os.kill(found[0][0], signal.SIGALRM)
        status = self.status(session, "ended by timeout, which gave its status")
        self.assertEqual(status, 124)
        session.expect(CLOSING_PROMPT not in session.shown(),
                       "stopped before \"Press Enter\" until timeout ended it")
        self.assertEqual(session.settings(), session.before)

    def test_at_an_interactive_shell_waits_for_its_key_until_timeout_ends_it(self):
        with rows_in_a_file() as rows:
            shell = JobShell(["timeout", str(10 * DEADLINE), PROGRAM[0]], "foreground",
                             stdin=rows)
        self.addCleanup(shell.close)
        session = shell.session
        session.wait_until(lambda: in_key_mode(session.settings())
                           and CLOSING_PROMPT in session.shown(),
                           "waited for a key in the key mode")
        # timeout's own timer running out, sent by the test.
        os.kill(session.pid, signal.SIGALRM)
        shell.expect("exited", "124")
        self.assertEqual(session.settings(), session.before)

    def test_waits_for_its_key_with_timeout_in_the_foreground(self):
        session = self.run_in_a_script(f"timeout --foreground {DEADLINE}")
        session.wait_until(lambda: in_key_mode(session.settings())
                           and CLOSING_PROMPT in session.shown(),
                           "waited for a key in the key mode")
        session.type(b"k")
        self.assertEqual(self.status(session, "ended at the key"), 0)
        self.assertEqual(session.settings(), session.before)


def children(pid):
    """The processes that process `pid` started, where it still runs."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def read_until_closing_prompt(master):
    """What came on a terminal, read from its master until the closing
    prompt is there."""
    shown = [b""]

    def look():
        if select.select([master], [], [], 0.01)[0]:
            shown[0] += os.read(master, 4096)

    wait_for(lambda: CLOSING_PROMPT.encode() in shown[0], lambda: None,
             f"showed {CLOSING_PROMPT!r} on the other terminal", look,
             lambda: Screen(shown[0]).text())
    return shown[0]


# A paste as an editor's terminal writes it (vim's and neovim's :terminal,
# emacs' term, ansi-term and vterm): its first byte in a write of its own
# and the rest microseconds later, vim's a byte at a time.  Each line is a
# command, which a shell that got it would run.
EDITOR_PASTE = b"echo PASTED\r" * 5

# The grace that the wait gives what follows a whole key before "nothing
# follows" ends it: a rest written later than this after the first byte
# may rightly reach the shell.
GRACE_AFTER_THE_KEY = 0.02  # seconds

# How often each way of writing the paste is made, each with a program of
# its own: the program's read falls between the two writes only now and
# then where they come right behind each other.
EDITOR_PASTE_ROUNDS = 5

# Tries of a round before it is not decidable: with every core busy, the
# writer may wait for a processor between its two writes longer than the
# grace in most tries, and a try whose rest came late costs little.
EDITOR_PASTE_TRIES = 20


class PasteThroughAnEditor(SeenThroughProc):
    def test_a_paste_written_apart_is_dropped_whole(self):
        # Each case: the writes of the paste, and whether the rest waits
        # until the program has read the first byte, as where the editor's
        # second write comes just after the program's first read.  A try
        # whose rest went out later than the grace says nothing, and is
        # made again (see harness/pieces.py).
        cases = [
            ("the rest right behind the first byte", [EDITOR_PASTE[:1], EDITOR_PASTE[1:]], False),
            ("a byte at a time", [EDITOR_PASTE[at:at + 1] for at in range(len(EDITOR_PASTE))],
             False),
            ("the rest once the first byte was read", [EDITOR_PASTE[:1], EDITOR_PASTE[1:]], True),
        ]
        for name, writes, after_read in cases:
            with self.subTest(name):
                for _ in range(EDITOR_PASTE_ROUNDS):
                    try:
                        tried(lambda: self.pasted(writes, after_read), GRACE_AFTER_THE_KEY,
                              tries=EDITOR_PASTE_TRIES)
                    except Undecided as undecided:
                        self.skipTest(str(undecided))

    def pasted(self, writes, after_read):
        """Writes the paste at the key wait as `writes`: the whole paste is
        dropped, and the program ends with status 0."""
        with rows_in_a_file() as rows:
            session = Session(PROGRAM, stdin=rows)
        self.addCleanup(session.close)
        # Started now, the writer has long been asleep at the key wait.
        writer = WrittenApart(session.master, writes, session.pid if after_read else None)
        try:
            session.wait_for_key_wait()
            writer.go(bytes_read(session.pid))
            status = session.exit_status()
            gap = writer.gap()
        finally:
            writer.stop()
        if gap >= GRACE_AFTER_THE_KEY:
            raise Late(gap, GRACE_AFTER_THE_KEY)
        left = session.pending_input()
        if left:
            self.fail(f"expected: the paste dropped whole, its last write {gap * 1e3:.3f} ms "
                      f"after its first byte; came: {len(left)} of its {len(EDITOR_PASTE)} "
                      f"bytes left for the shell, {left.count(b'echo PASTED')} whole commands "
                      f"among them: {left[:40]!r}")
        if status != 0:
            self.fail(f"expected: status 0 after the paste; came: status {status}")
        self.assertEqual(session.settings(), session.before)


if __name__ == "__main__":
    with_pyte()
    PROGRAM = [os.path.abspath(sys.argv.pop(1))]
    real_shells.PROGRAM = os.path.realpath(PROGRAM[0])
    run_tests()
