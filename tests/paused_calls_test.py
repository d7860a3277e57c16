"""The key wait held inside a call: a preloaded library
(harness/call_pause.c) pauses the program in a chosen call until the test
lets it go on, so that the terminal can fill, or a signal land, right
there.  The write of "Press Enter" into a terminal that a second writer has
just filled; a key typed while "Press Enter" waits for the terminal to
take it; a stop sent while the wait reads the key or sets the key mode,
at dash, which puts back no settings of its own; a second fatal signal
while the wait puts the settings back for the first.  And the narrow
windows beside them, some held open by a pause, some met without one: a
fatal signal taken in the call that sets the key mode again, before a
drop that ends the wait or a sleep for the key; the job found in the
background, woken there by a continue or by a read of the key that the
terminal refuses; what the user typed at the shell while the job was in
the background; a paste whose next piece comes while the program is
starved after a read that found nothing; two fatal signals sent to a
stopped job.

Usage: paused_calls_test.py PROGRAM PRELOAD

Exits 77 (skipped), with the reason, where the program is linked
statically: a preloaded library cannot reach its calls.
"""

import os
import shlex
import shutil
import signal
import tempfile
import termios
import time

from harness import real_shells
from harness.preload import preloaded, program_and_library
from harness.expected import CLOSING_PROMPT
from harness.job_shell import line_editor_settings
from harness.pieces import Late, Undecided, tried
from harness.pty_session import (JobShell, SeenThroughProc, Session, asleep, assert_settings, gone,
                                 held_off, in_key_mode, is_stopped, process_state, run_tests)
from harness.pyte_python import with_pyte
from harness.real_shells import AtShells
from harness.run_program import rows_in_a_file
from harness.stalled_output import fill_output, output_blocked

PROGRAM = ""
PRELOAD = ""

# The quiet after a paste that ends the drop of what follows the key, and
# the pace of the pieces of a paste, well within it.
QUIET_AFTER_PASTE = 1.0
PIECE_PACE = 0.25


class Pause:
    """The program's command with the library in, holding it in `call`
    ("CALL before|after", or several joined by ";", held one after the
    other: see call_pause.c), and the FIFO that lets it go on.  The test
    holds the FIFO open, so that neither side's open waits.  The library
    notes each pause in a file of the test's as it begins, and holds the
    FIFO open for just as long as it holds the program."""

    def __init__(self, test, call):
        folder = tempfile.mkdtemp(prefix="matrix-traversal-pause-")
        test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # As /proc names the file the program has open.
        self.path = os.path.join(os.path.realpath(folder), "pause")
        os.mkfifo(self.path)
        self.fifo = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        test.addCleanup(os.close, self.fifo)
        self.log = os.path.join(folder, "held")
        self.holds_seen = 0
        self.command = preloaded(PROGRAM, PRELOAD, CALL_PAUSE=call, CALL_PAUSE_FIFO=self.path,
                                 CALL_PAUSE_LOG=self.log)

    def notes(self):
        """The pauses that the program has begun so far, one line each."""
        try:
            with open(self.log) as notes:
                return notes.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_next_hold(self, session, where):
        """Waits until the program has begun its next pause, in the call
        that `where` names; fails if it ends first."""
        count = self.holds_seen + 1
        session.wait_until(lambda: len(self.notes()) >= count, f"held {where}")
        self.holds_seen = count

    def held(self, pid):
        """Whether the library holds process `pid`: it has the FIFO open."""
        try:
            descriptors = os.listdir(f"/proc/{pid}/fd")
        except OSError:  # gone
            return False
        for descriptor in descriptors:
            try:
                if os.readlink(f"/proc/{pid}/fd/{descriptor}") == self.path:
                    return True
            except OSError:  # closed meanwhile
                pass
        return False

    def wait_until_held(self, session, pid, where):
        session.watch(lambda: self.held(pid), what=f"held {where}")

    def release(self):
        os.write(self.fifo, b"x")


class PressEnterIntoAFullTerminal(SeenThroughProc):
    """A second writer (a background job's output) takes the terminal's last
    room between the wait's look for room and its write of "Press Enter",
    and the terminal then stops reading: the library holds the write until
    the test has filled the terminal and stopped its output.  From there on
    the terminal takes nothing, and the program must still answer its
    signals at once, with the user's settings back first."""

    def held_at_a_full_terminal(self):
        pause = Pause(self, "write before")
        with rows_in_a_file() as rows:
            shell = JobShell(pause.command, "foreground", stdin=rows)
        self.addCleanup(shell.close)
        session = shell.session
        session.read_until("20 20 \r\n")
        pause.wait_until_held(session, session.pid, 'in its write of "Press Enter"')
        filler = fill_output(session)
        self.addCleanup(os.close, filler)
        pause.release()
        session.wait_until(lambda: (in_key_mode(session.settings()) and not pause.held(session.pid)
                                    and asleep(session.pid)),
                           "came to the full terminal in the key mode")
        return shell, session, filler

    def test_signals_answered_at_a_terminal_filled_before_press_enter(self):
        # Each case: the signal, and what the job shell must report.
        cases = [
            ("SIGTERM", ("killed", "SIGTERM")),
            ("SIGINT", ("killed", "SIGINT")),
            ("SIGHUP", ("killed", "SIGHUP")),
            ("SIGTSTP", ("stopped", "SIGTSTP", "user-settings")),
        ]
        for name, report in cases:
            with self.subTest(name):
                number = signal.Signals[name]
                shell, session, filler = self.held_at_a_full_terminal()
                os.kill(session.pid, number)
                answered = gone if report[0] == "killed" else (lambda pid: process_state(pid) == "T")
                # Looked at in this order: a signal let in wakes the program,
                # which is then no longer asleep until it has taken it.
                session.watch(lambda: answered(session.pid),
                              lambda: (held_off(session.pid, number) and asleep(session.pid)
                                       and f"asleep with {name} held off"),
                              f"answered {name} at once")
                # Stopped, the settings the shell saw are in its report.
                shell.expect(*report)
                self.assertTrue(output_blocked(filler), "the terminal's output was read")
                if report[0] == "killed":
                    assert_settings(session.settings(), session.before, "the user's settings")
                else:
                    # The terminal reads again: `fg`, and a key ends the wait.
                    termios.tcflow(filler, termios.TCOON)
                    session.reading = True
                    shell.tell("fg")
                    shell.expect("continued")
                    session.wait_for_key_wait()
                    session.type("k")
                    shell.expect("exited", "0")
                    assert_settings(session.settings(), session.before, "the user's settings")


class KeyTypedBeforePressEnterAppeared(SeenThroughProc):
    """The terminal stops taking output (Ctrl-S, a stalled link) right as
    the key mode is set: "Press Enter" waits for room, and a key typed
    meanwhile was typed before the user could see it.  Once the terminal
    takes output again, that key must not end the wait: the next one does."""

    def test_a_key_typed_while_press_enter_waited_does_not_end_the_wait(self):
        pause = Pause(self, "tcsetattr-key after")
        with rows_in_a_file() as rows:
            session = Session(pause.command, stdin=rows)
        self.addCleanup(session.close)
        session.read_until("20 20 \r\n")
        pause.wait_until_held(session, session.pid, "with the key mode just set")
        # On a descriptor of the terminal's own side: stopped so, it takes
        # no output from any writer (on the master, it would take no keys).
        termios.tcflow(session.slave, termios.TCOOFF)
        pause.release()
        session.wait_until(lambda: (not pause.held(session.pid) and in_key_mode(session.settings())
                                    and asleep(session.pid)),
                           'slept in the key mode until the terminal had room for "Press Enter"')
        session.type("k")
        termios.tcflow(session.slave, termios.TCOON)
        session.read_until(CLOSING_PROMPT)
        session.wait_until(session.in_key_wait,
                           'waited on, the key typed before "Press Enter" appeared dropped')
        session.type("k")
        status = session.exit_status()
        if status != 0:
            raise AssertionError(f"expected: status 0 after the key; came: status {status}")
        assert_settings(session.settings(), session.before, "the user's settings")


class StopInACallOnTheTerminal(AtShells):
    """`kill -TTIN PID` from elsewhere lands while the wait is inside a call
    on the terminal.  dash puts no settings of its own on a stop, so that
    what the terminal holds while the job is stopped is what the program
    left there: it must be the user's settings."""

    def test_stop_in_a_call_leaves_the_users_settings(self):
        # Each case: the call, where in it the program is held, and whether
        # a key is typed to bring the wait to it.
        cases = [
            ("the read of the key", "read before", True),
            ("the tcsetattr of the key mode", "tcsetattr-key after", False),
        ]
        for name, call, key_first in cases:
            with self.subTest(call=name):
                self.at_each_shell(lambda shell: self.stopped_in(shell, call, key_first),
                                   ("dash",))

    def stopped_in(self, shell, call, key_first):
        before = shell.settings()
        user = shell.session.settings()
        pause = Pause(self, call)
        shell.type_command(shlex.join(pause.command) + " < rows")
        pid = shell.program()
        if key_first:
            shell.wait_for_key_wait(pid)
            shell.session.type("k")
        pause.wait_until_held(shell.session, pid, "in " + call)
        os.kill(pid, signal.SIGTTIN)
        shell.session.watch(lambda: process_state(pid) == "T" or held_off(pid, signal.SIGTTIN),
                            what="took SIGTTIN or held it")
        pause.release()
        shell.wait_until_stopped(pid)
        shell.at_prompt()
        assert_settings(shell.session.settings(), user,
                        "the user's settings while the job is stopped")
        shell.type_command("fg")
        shell.session.watch(lambda: not shell.program_pids() or shell.waiting_for_key(pid),
                            what="went on after fg")
        if shell.program_pids():
            shell.session.type("k")
            shell.wait_until_ended()
        self.assertEqual(shell.exit_status(), 0)
        self.assertEqual(shell.settings(), before)


class TwoFatalSignals(SeenThroughProc):
    """A second fatal signal, numbered below the first, comes while the wait
    puts the user's settings back for the first: the first ends the
    program, though the kernel hands pending signals over by number."""

    def test_the_first_fatal_signal_ends_the_program(self):
        # Each case: the two signals in the order sent.
        for first, second in (("SIGTERM", "SIGINT"), ("SIGUSR2", "SIGUSR1")):
            with self.subTest(f"{first} then {second}"):
                self.second_while_acting_on_the_first(first, second)

    def second_while_acting_on_the_first(self, first, second):
        pause = Pause(self, "tcsetattr-user after")
        with rows_in_a_file() as rows:
            session = Session(pause.command, stdin=rows)
        self.addCleanup(session.close)
        session.wait_for_key_wait()
        os.kill(session.pid, signal.Signals[first])
        pause.wait_until_held(session, session.pid, "putting the user's settings back")
        os.kill(session.pid, signal.Signals[second])
        session.watch(lambda: (session.process.poll() is not None
                               or held_off(session.pid, signal.Signals[second])),
                      what=f"held {second} off")
        pause.release()
        status = session.exit_status()
        if status != -signal.Signals[first]:
            came = signal.Signals(-status).name if status < 0 else f"status {status}"
            raise AssertionError(f"expected: the program ended by {first}; came: {came}")
        assert_settings(session.settings(), session.before, "the user's settings")


def type_queued(session, text):
    """Types `text` and waits until the terminal holds all of it for a
    reader, beside what it held before (see Session.queued_input)."""
    before = session.queued_input()
    session.type(text)
    session.watch(lambda: session.queued_input() >= before + len(text),
                  what=f"queued {text!r} on the terminal")


class SignalInTheTake(SeenThroughProc):
    """A fatal signal lands in the tcsetattr that sets the key mode again
    after `fg`, where the take lets the caught signals in.  The stop came
    while the wait was in a read (the library holds it there while SIGTSTP
    is sent): the read of the key, so that after `fg` the drop's first
    read, which finds nothing, ends the wait; or a read that found no key,
    so that after `fg` the wait sleeps again for one.  The program must
    act on the signal before either, and end by it with the user's
    settings back: not exit 0 as if none had come, nor wait for a key
    with the signal already taken."""

    def test_a_signal_taken_in_the_take_ends_the_program(self):
        # Each case: where the stop comes, the pause that holds the program
        # there, and what is typed to bring it there.
        cases = [
            ("after the key, before the drop that ends the wait", "read after", "k"),
            ("while the wait has no key yet", "read-empty after", ""),
        ]
        for where, first_pause, typed in cases:
            with self.subTest(where):
                self.signal_in_the_take_after(where, first_pause, typed)

    def signal_in_the_take_after(self, where, first_pause, typed):
        pause = Pause(self, first_pause + "; tcsetattr-key after")
        with rows_in_a_file() as rows:
            shell = JobShell(pause.command, "foreground", stdin=rows)
        self.addCleanup(shell.close)
        session = shell.session
        if typed:
            session.wait_for_key_wait()
            session.type(typed)
        # Without a key, the key wait's first read finds nothing: held there.
        pause.wait_for_next_hold(session, f"in a read {where}")
        os.kill(session.pid, signal.SIGTSTP)
        session.watch(lambda: held_off(session.pid, signal.SIGTSTP) or is_stopped(session.pid),
                      what="held SIGTSTP off in the read")
        pause.release()
        shell.expect("stopped", "SIGTSTP", "user-settings")
        shell.tell("fg")
        shell.expect("continued")
        pause.wait_for_next_hold(session, "in the tcsetattr of the key mode after fg")
        os.kill(session.pid, signal.SIGTERM)
        session.watch(lambda: not held_off(session.pid, signal.SIGTERM),
                      what="took SIGTERM in the call")
        pause.release()
        session.watch(lambda: gone(session.pid), what="ended by SIGTERM, taken in the take")
        report = shell.next_report()
        if report[:2] != ["killed", "SIGTERM"]:
            raise AssertionError("expected: the program ended by SIGTERM, taken in the take; "
                                 f"came: {' '.join(report[:2])}")
        assert_settings(session.settings(), session.before, "the user's settings")


class FoundInTheBackground(SeenThroughProc):
    """The shell takes the terminal back while the job waits for its key,
    without a signal to it, as when the subshell that led the job has
    ended: the job shell's `take`, which leaves the terminal's settings
    as they are.  The job finds itself in the background where a
    continue wakes it there, or by a read of the key that the terminal
    refuses (the library holds the read while the shell takes the
    terminal).  Either way it must put the user's settings back before
    its take stops it, and drop nothing that the user has typed at the
    shell: a flush made in the background would drop the shell's input."""

    def start(self, command):
        with rows_in_a_file() as rows:
            shell = JobShell(command, "foreground", stdin=rows)
        self.addCleanup(shell.close)
        shell.session.wait_for_key_wait()
        return shell, shell.session

    def taken_by_the_shell(self, shell, session):
        shell.tell("take")
        # The job is a process group of its own, led by the program.
        session.watch(lambda: os.tcgetpgrp(session.master) != session.pid,
                      what="lost the foreground to the shell")

    def continued_in_the_background(self):
        """The terminal taken by the shell, then a continue to the running
        job (`bg`, or `kill -CONT` from elsewhere), in one write: nothing
        else wakes the job in between."""
        shell, session = self.start([PROGRAM])
        shell.tell_at_once("take", "bg")
        return shell, session

    def lost_in_the_read(self, typed_at_the_shell=b""):
        """A key typed, the program held before its read, the terminal taken
        by the shell and `typed_at_the_shell` queued; then the read goes on
        in the background."""
        pause = Pause(self, "read before")
        shell, session = self.start(pause.command)
        session.type("k")
        pause.wait_for_next_hold(session, "in the read of the key")
        self.taken_by_the_shell(shell, session)
        if typed_at_the_shell:
            type_queued(session, typed_at_the_shell)
        pause.release()
        return shell, session

    def test_stopped_with_the_users_settings(self):
        # Each case: how the job comes to find itself in the background.
        cases = [
            ("woken there by a continue", self.continued_in_the_background),
            ("by a read of the key that the terminal refuses", self.lost_in_the_read),
        ]
        for name, lose in cases:
            with self.subTest(name):
                shell, session = lose()
                shell.expect("stopped", passing=("continued",))
                # The job shell put nothing on the terminal since its take.
                assert_settings(session.settings(), session.before,
                                "the user's settings while the job is stopped")
                shell.tell("fg")
                shell.expect("continued")
                # The key refused in the background may be read now.
                session.watch(lambda: gone(session.pid) or session.in_key_wait(),
                              what="went on after fg")
                if not gone(session.pid):
                    session.type("k")
                shell.expect("exited", "0")
                assert_settings(session.settings(), session.before, "the user's settings")

    def test_what_was_typed_at_the_shell_is_left_for_it(self):
        typed = b"echo typed at the shell\n"

        def killed_after_a_continue():
            shell, session = self.continued_in_the_background()
            shell.expect("stopped", passing=("continued",))
            type_queued(session, typed)
            shell.tell("kill", "SIGTERM")  # and SIGCONT, as the job is stopped
            shell.expect("killed", "SIGTERM", passing=("continued",))
            return session

        def stopped_after_the_refused_read():
            shell, session = self.lost_in_the_read(typed)
            shell.expect("stopped")
            return session

        # Each case: where the job puts the settings back in the background.
        cases = [
            ("killed, stopped there after a continue", killed_after_a_continue),
            ("stopped after a read of the key that the terminal refused",
             stopped_after_the_refused_read),
        ]
        for name, case in cases:
            with self.subTest(name):
                left = case().pending_input()
                # The key refused in the read is no longer the program's.
                if not left.endswith(typed):
                    raise AssertionError(f"expected: {typed!r} left for the shell; "
                                         f"came: {left!r}")


class PacedPaste:
    """A paste typed at `session` in pieces, each PIECE_PACE after the one
    before: a try whose piece went out later than the quiet after the one
    before says nothing (Late), since the program may rightly have ended
    between them."""

    def __init__(self, session):
        self.session = session
        self.last = None

    def send(self, piece, queued_first=False):
        """Types `piece` once the pace allows; with `queued_first`, waits
        until the terminal holds it all."""
        if self.last is not None:
            # The pace of the paste, not a wait for an outcome.
            time.sleep(max(0.0, self.last + PIECE_PACE - time.monotonic()))
        began = time.monotonic()
        if queued_first:
            type_queued(self.session, piece)
        else:
            self.session.type(piece)
        if self.last is not None and time.monotonic() - self.last >= QUIET_AFTER_PASTE:
            raise Late(time.monotonic() - self.last, QUIET_AFTER_PASTE)
        self.last = began


class PasteAcrossAStarvedRead(SeenThroughProc):
    """A key with a paste behind it that goes on in pieces closer together
    than the quiet, while the program is starved (held by the library)
    right after a read that found nothing, for longer than the quiet.
    Judged by the clock read before that read, the quiet had not run out:
    the program must go on dropping the paste once it runs again, and end
    only after it.  Judged by a clock read after the read, it would end at
    once, and the pieces that come next would reach the shell."""

    def test_the_paste_is_dropped_whole(self):
        piece = b"echo piece\r"

        def attempt():
            # The key and the first piece are typed while the program is
            # held after "Press Enter", so that its first reads find both.
            pause = Pause(self, "write after; read-empty after")
            with rows_in_a_file() as rows:
                session = Session(pause.command, stdin=rows)
            self.addCleanup(session.close)
            pause.wait_for_next_hold(session, 'after its write of "Press Enter"')
            session.read_until(CLOSING_PROMPT)
            paste = PacedPaste(session)
            paste.send(b"k" + piece, queued_first=True)
            pause.release()
            pause.wait_for_next_hold(session, "after a read that found nothing behind the key")
            # Held past the quiet from its last read of the paste, which
            # came before the pause began.
            held = time.monotonic()
            while time.monotonic() < held + QUIET_AFTER_PASTE + PIECE_PACE:
                paste.send(piece)
            pause.release()
            # The paste goes on for as long as the quiet once the program
            # runs again; where it ends meanwhile, one more piece comes
            # after its end, as the rest of a paste would.
            for _ in range(round(QUIET_AFTER_PASTE / PIECE_PACE)):
                paste.send(piece)
                if session.process.poll() is not None:
                    paste.send(piece)
                    break
            status = session.exit_status()
            if status != 0:
                raise AssertionError(f"expected: status 0 after the key; came: status {status}")
            left = session.pending_input()
            if left:
                raise AssertionError(f"expected: the paste dropped whole; came: {left!r} left "
                                     "for the shell")
            assert_settings(session.settings(), session.before, "the user's settings")

        try:
            tried(attempt, QUIET_AFTER_PASTE)
        except Undecided as undecided:
            self.skipTest(str(undecided))


class TwoFatalSignalsToAStoppedJob(SeenThroughProc):
    """Two fatal signals sent to a stopped job, then a continue: both come
    in as the job goes on, the lower number first, as the kernel hands
    pending signals over, and the first one that the program took must
    end it, not the last."""

    def test_the_first_signal_taken_ends_the_program(self):
        # Each case: where the job is stopped, the two signals in the order
        # sent, and the command that continues it.
        cases = [
            ("stopped in the background before Press Enter", "SIGUSR1", "SIGTERM", "bg"),
            ("stopped by SIGTSTP at the key wait", "SIGTERM", "SIGUSR1", "fg"),
        ]
        for where, first, second, go_on in cases:
            with self.subTest(where, sent=f"{first} then {second}"):
                shell, session = (self.stopped_in_the_background() if go_on == "bg"
                                  else self.stopped_at_the_key_wait())
                for name in (first, second):
                    shell.tell("raw", name)
                    session.watch(lambda name=name: held_off(session.pid, signal.Signals[name]),
                                  what=f"held {name} while stopped")
                # The shell's settings stay where the job never took the
                # terminal; `fg` puts the user's back before it continues.
                settings = (line_editor_settings(session.before) if go_on == "bg"
                            else session.before)
                shell.tell(go_on)
                ending = min(first, second, key=lambda name: signal.Signals[name])
                report = shell.expect("killed", passing=("continued",))
                if report[1] != ending:
                    raise AssertionError(f"expected: the program ended by {ending}, the first "
                                         f"it took; came: {report[1]}")
                assert_settings(session.settings(), settings,
                                "the settings that the shell left for the continue")

    def stopped_in_the_background(self):
        with rows_in_a_file() as rows:
            shell = JobShell([PROGRAM], "background", stdin=rows)
        self.addCleanup(shell.close)
        shell.expect("stopped")
        return shell, shell.session

    def stopped_at_the_key_wait(self):
        with rows_in_a_file() as rows:
            shell = JobShell([PROGRAM], "foreground", stdin=rows)
        self.addCleanup(shell.close)
        shell.session.wait_for_key_wait()
        shell.tell("raw", "SIGTSTP")
        shell.expect("stopped", "SIGTSTP", "user-settings")
        return shell, shell.session


if __name__ == "__main__":
    with_pyte()
    PROGRAM, PRELOAD = program_and_library()
    real_shells.PROGRAM = os.path.realpath(PROGRAM)
    run_tests()
