"""Every key of the terminal types in terminfo_keys.TERMINALS, as the key
wait meets it on a pseudo-terminal: sent whole, and cut in two at each
point after which its start could already be a whole key (after ESC and one
byte; after ESC ESC and one byte), with the pieces 300 ms apart, as over a
slow link.  Each ends the wait with status 0, leaves nothing for the shell,
and ends it as soon as its last byte has come: the program, once it has
taken the whole key from the terminal, does not sleep on as for the rest of
a key.

Usage: terminal_keys_test.py PROGRAM

Hundreds of sessions, which mostly sleep: they run side by side, in worker
processes (each starts its programs from a single thread).  Exits with 77
(skipped) where /proc cannot show how the program sleeps, or where infocmp
or one of the terminal types is missing, once the others have passed; and
where the test, on every try of a cut, sent the rest later than the
program's bound (a machine too loaded to decide it), with the gaps.
"""

import multiprocessing
import os
import sys
import time
import unittest

from harness.pieces import Asleep, Pieces, Undecided, tried
from harness.pty_session import Session, gone
from harness.run_program import rows_in_a_file
from harness.terminfo_keys import run_on_every_key

PROGRAM = []
KEYS = {}  # {key: [TYPE:CAPABILITY, ...]}

# How long the two pieces of a key lie apart: far longer than the pause
# after ESC alone, and well within the time the program gives the rest of a
# key that has begun.
PIECE_PAUSE = 0.3  # seconds

# Sessions at once.  Each spends most of its time asleep, in the pause or
# waiting for the program; a few dozen keep two cores well short of busy.
WORKERS = 32

ESCAPE = 0x1b

# The time the program gives the rest of a key that has begun: a cut whose
# rest went out later than this after its first piece says nothing, and is
# tried again (see harness/pieces.py).
REST_OF_KEY = 1.0  # seconds

# Once it has taken a whole key, the program ends at once, but for a grace
# in which a paste behind the key may come; this much sleep after the key
# can only be a wait for more, as for the rest of a key (1 s).  Sleep, as
# /proc/PID/schedstat gives it, which a loaded machine does not lengthen.
SLEEP_AFTER_THE_KEY_BOUND = 0.3  # seconds


def first_cut(key):
    """Where a cut of `key` may first come: after its ESC and one byte, or
    after ESC ESC and one byte.  Cut sooner, the start is ESC alone and the
    pause after it rightly ends the wait.  A key that does not begin with
    ESC is never cut."""
    if key[:1] != bytes([ESCAPE]):
        return len(key)
    return 3 if key[:2] == bytes([ESCAPE, ESCAPE]) else 2


def cases(keys):
    """(key, cut) for each key: whole (cut 0), then cut at each point."""
    return [(key, cut) for key in sorted(keys)
            for cut in [0, *range(first_cut(key), len(key))]]


class HeldAfterTheKey:
    """Whether the program sleeps on once the terminal's input is empty,
    the whole key typed: a wait that takes the key whole ends at once."""

    def __init__(self, session):
        self.session = session
        self.asleep = None  # from the first look that found the key taken

    def __call__(self):
        """Why the wait is held, or None."""
        if self.asleep is None:
            if self.session.queued_input() != 0:
                return None
            self.asleep = Asleep(self.session.pid)
        slept = self.asleep.at_least(lambda pid: not gone(pid))
        if slept is not None and slept > SLEEP_AFTER_THE_KEY_BOUND:
            return f"still waiting, having slept {slept:.3f} s since it took the whole key"
        return None


def type_key(session, key, cut):
    """Types `key` at the key wait, in two pieces where `cut` is not 0, and
    checks how the wait ends.  Raises Late where the rest went out too late
    to decide."""
    session.wait_for_key_wait()
    if cut:
        pieces = Pieces(session, REST_OF_KEY)
        pieces.type(key[:cut])
        # The program has taken the first piece and waits for the rest.
        pieces.judged(lambda: session.wait_until_typed_taken(
            "took the first piece of the key and waited for the rest"))
        time.sleep(PIECE_PAUSE)
        pieces.still_waiting("waited for the rest of the key")
        pieces.type(key[cut:], last=True)
    else:
        session.type(key)
    session.watch(lambda: session.process.poll() is not None, HeldAfterTheKey(session), "ended")
    status = session.exit_status()
    if status != 0:
        raise AssertionError(f"ended with {status}")
    left = session.pending_input()
    if left:
        raise AssertionError(f"left {left!r} for the shell")


def run_case(case):
    """(key, cut, the gaps of the tries made again, what went wrong or
    None, whether it was a failure rather than undecided)."""
    key, cut = case
    gaps = []

    def attempt():
        with rows_in_a_file() as rows:
            session = Session(PROGRAM, stdin=rows)
        try:
            type_key(session, key, cut)
        finally:
            session.close()

    try:
        tried(attempt, REST_OF_KEY, gaps)
        return key, cut, gaps, None, False
    except Undecided as undecided:
        return key, cut, gaps, str(undecided), False
    except AssertionError as failure:
        return key, cut, gaps, getattr(failure, "line", str(failure)), True


# The failures shown where many keys fail alike: the rest are counted.
FAILURES_SHOWN = 20


class TerminfoKeysAtATerminal(unittest.TestCase):
    def test_every_key_whole_and_in_two_pieces(self):
        keys = KEYS
        self.assertTrue(keys, "no keys in the terminfo database")
        todo = cases(keys)
        # Every case runs, a failure or not: a program that hangs costs each
        # worker little once one of its waits has run out (see
        # pty_session.DEADLINE_AFTER_A_HANG).
        with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
            results = list(pool.imap_unordered(run_case, todo))

        def named(key, cut, what):
            return (f"{' '.join(keys[key])} = {key!r}, "
                    f"{f'cut after {cut} bytes' if cut else 'in one piece'}: {what}")

        failures = sorted(named(key, cut, what) for key, cut, _, what, failed in results if failed)
        if failures:
            more = len(failures) - FAILURES_SHOWN
            self.fail(f"{len(failures)} of {len(todo)} keys and cuts failed:\n"
                      + "\n".join(failures[:FAILURES_SHOWN])
                      + (f"\n... and {more} more" if more > 0 else ""))
        gaps = [gap for *_, case_gaps, _, _ in results for gap in case_gaps]
        print(f"{len(todo)} keys and cuts of {len(keys)} distinct keys; {len(gaps)} tries made "
              f"again, their rest sent too late{f' (up to {max(gaps):.3f} s)' if gaps else ''}")
        undecided = [named(key, cut, what) for key, cut, _, what, _ in results if what]
        if undecided:
            self.skipTest(f"{len(undecided)} cuts {undecided[0]}")


def unobservable():
    """Why the program cannot be watched at work here, or None."""
    for name in ("stat", "schedstat"):
        try:
            with open(f"/proc/self/{name}") as f:
                f.read()
        except OSError as error:
            return f"/proc/PID/{name} cannot be read here: {error.strerror}"
    return None


def take_keys(keys, _missing):
    global KEYS
    KEYS = keys


def main():
    global PROGRAM
    PROGRAM = [os.path.abspath(sys.argv.pop(1))]
    return run_on_every_key(take_keys, unobservable())


if __name__ == "__main__":
    sys.exit(main())
