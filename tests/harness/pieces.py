"""Input sent in pieces, as over a slow link or as a paste comes, judged on
when the test itself sent each piece.  Whether the program must treat the
pieces as one (the rest of a key, the tail of a paste) depends on how far
apart they came, and a test on a loaded machine may send the rest later
than it meant to: such a try says nothing, and is made again."""

import os
import select
import signal
import threading
import time

from .pty_session import DEADLINE, Missed

# Tries of a case whose pieces came too far apart to decide it, before it
# is reported as not decidable on this machine.
TRIES = 6


class Late(Exception):
    """A try that says nothing: a piece went out `gap` seconds after the
    first began, beyond the program's `bound`."""

    def __init__(self, gap, bound):
        super().__init__(f"a piece went out {gap:.3f} s after the first, beyond {bound} s")
        self.gap = gap


class Undecided(Exception):
    """Every try of a case was Late: `gaps` as measured."""

    def __init__(self, gaps, bound):
        shown = ", ".join(f"{gap:.3f}" for gap in gaps)
        super().__init__(f"not decidable on this machine: in each of {len(gaps)} tries the "
                         f"rest went out later than {bound} s after the first piece "
                         f"({shown} s)")
        self.gaps = gaps


class Pieces:
    """Pieces typed at `session`, each stamped on this process's monotonic
    clock: the program gives the later ones `bound` seconds from the first
    (the rest of a begun key, the quiet after a paste).  The first stamp is
    taken before the first write begins, so that the program, which can
    only read a piece after that, has had the whole bound when a later
    piece is written in time."""

    def __init__(self, session, bound):
        self.session, self.bound = session, bound
        self.first = None
        self.gap = 0.0  # how long after the first began the last piece went out
        self.sent_in_time = False  # the last piece has gone out, within the bound

    def type(self, piece, last=False):
        """Types `piece` (see sent)."""
        self.sent(lambda: self.session.type(piece), last)

    def sent(self, action, last=False):
        """Runs `action()`, which sends a piece (or what ends the pieces,
        such as a signal); raises Late where it went out after the bound
        from the first.  `last`: nothing more is to come, so that a failure
        seen from now on counts however late it is seen."""
        began = time.monotonic()
        first = self.first is None
        if first:
            self.first = began
        action()
        gap = time.monotonic() - self.first
        self.gap = gap
        if not first and gap >= self.bound:
            raise Late(gap, self.bound)
        self.sent_in_time = last

    def still_waiting(self, what):
        """Fails, as judged(), where the program has ended instead of
        doing `what`."""
        def check():
            if self.session.process.poll() is not None:
                raise Missed(what, self.session.ended(), self.session.screen_text())
        self.judged(check)

    def judged(self, check):
        """Runs `check()`.  A failure that it raises before the last piece
        went out counts only where it was seen within the bound: seen
        later, the program may rightly have given up on the pieces, and
        the try says nothing."""
        try:
            return check()
        except AssertionError:
            gap = time.monotonic() - self.first
            if not self.sent_in_time and gap >= self.bound:
                raise Late(gap, self.bound) from None
            raise


def tried(attempt, bound, gaps=None, tries=TRIES):
    """Runs `attempt()` until a try that decides, and gives its result;
    raises Undecided, with the gaps, where all `tries` were Late.  The gaps
    of the tries that were Late go into the list `gaps`, where given."""
    late = []
    try:
        for _ in range(tries):
            try:
                return attempt()
            except Late as failure:
                late.append(failure.gap)
        raise Undecided(late, bound)
    finally:
        if gaps is not None:
            gaps.extend(late)


def busy(pid):
    """Seconds process `pid` has spent on a processor or waiting for one,
    from /proc/PID/schedstat; None where it cannot be read (gone)."""
    try:
        with open(f"/proc/{pid}/schedstat") as stat:
            running, waiting = (int(field) for field in stat.read().split()[:2])
    except (OSError, ValueError):
        return None
    return (running + waiting) / 1e9


class Asleep:
    """How long process `pid` has slept since now: the time it was alive
    and neither running nor waiting to run, which is what it chose itself
    (its timeouts), however busy the machine."""

    def __init__(self, pid):
        self.pid = pid
        self.busy = busy(pid)  # read before the stamp, so that no busy time is missed
        self.since = time.monotonic()

    def at_least(self, alive):
        """The seconds slept so far, at least, while `alive(pid)` still
        holds (a process that has ended sleeps no more); None where it has
        ended.  Stamped before the look, busy time read after it."""
        now = time.monotonic()
        if not alive(self.pid):
            return None
        busy_now = busy(self.pid)
        if busy_now is None:
            return None
        return (now - self.since) - (busy_now - self.busy)


def write_paced(fd, data, chunk=1024):
    """Writes `data` to `fd` in pieces of `chunk` bytes, each as soon as the
    one before has gone, and gives the longest time the test itself held
    the data back between two pieces: the time outside the writes, and the
    time a write waited to run (its thread's wait for a processor, from
    /proc), but not the time it waited for room, which is the reader's."""
    thread = threading.get_native_id()

    def waited():
        with open(f"/proc/self/task/{thread}/schedstat") as stat:
            return int(stat.read().split()[1]) / 1e9

    longest, after = 0.0, None
    for at in range(0, len(data), chunk):
        waited_before = waited()
        before = time.monotonic()
        piece = memoryview(data)[at:at + chunk]
        while piece:
            piece = piece[os.write(fd, piece):]
        held = (before - after if after is not None else 0.0) + (waited() - waited_before)
        longest = max(longest, held)
        after = time.monotonic()
    return longest


class PacedWriter:
    """write_paced in a process of its own, so that the writes wait for no
    lock of this one's (a thread would wait for Python's, which the thread
    that reads the screen may hold while it waits for a processor, and that
    wait would count as the reader's).  done() says whether it has
    finished; result() then gives (longest hold, seconds from start to the
    last piece sent)."""

    def __init__(self, fd, data):
        began = time.monotonic()
        reading, writing = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(reading)
            held = write_paced(fd, data)
            os.write(writing, f"{held} {time.monotonic() - began}".encode())
            os._exit(0)
        os.close(writing)
        self.reading = reading
        self.status = None

    def done(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status is not None

    def stop(self):
        """Ends it where it has not finished (the test failed meanwhile)."""
        if not self.done():
            os.kill(self.pid, signal.SIGKILL)
            self.status = os.waitpid(self.pid, 0)[1]

    def result(self):
        with os.fdopen(self.reading) as told:
            held, sent = (float(word) for word in told.read().split())
        return held, sent


def bytes_read(pid):
    """How many bytes process `pid` has read so far (rchar in /proc/PID/io),
    or None once it has gone: when to send the rest of a paste, never a
    verdict."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def write_apart(fd, pieces, reader=None, read=0):
    """Writes each of `pieces` to `fd` in a write of its own, back to back;
    with `reader`, a process that had read `read` bytes until now, the
    later pieces once it has read more (the first piece).  Gives (stamp,
    end): a moment before which the reader cannot have read the first
    piece (the first write begun, or the last look that found it unread),
    and the moment the last write was done."""
    stamp = time.monotonic()
    os.write(fd, pieces[0])
    give_up = stamp + DEADLINE
    while reader is not None:
        looked = time.monotonic()
        now_read = bytes_read(reader)
        if now_read is None or now_read > read or looked > give_up:
            break
        stamp = looked
        select.select([], [], [], 0.0002)  # the pace of the look, not a wait for an outcome
    for piece in pieces[1:]:
        while piece:
            piece = piece[os.write(fd, piece):]
    return stamp, time.monotonic()


class WrittenApart:
    """write_apart in a process of its own, started early and asleep until
    go(), as an editor's terminal writes a paste: its first byte, then the
    rest microseconds later, or a byte at a time.  A process woken from a
    long sleep gets a processor at once and keeps it for a few writes,
    where the test's own, busy until then, or a process that has only just
    started, is made to wait for one between two writes (20 to 50 ms with
    every core busy).  gap() then gives how long after the stamp the last
    write was done."""

    def __init__(self, fd, pieces, reader=None):
        go_reading, self.go_writing = os.pipe()
        reading, writing = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.go_writing)
                os.close(reading)
                told = os.read(go_reading, 32)
                if told:
                    stamp, end = write_apart(fd, pieces, reader, int(told))
                    os.write(writing, f"{stamp} {end}".encode())
            finally:
                os._exit(0)
        os.close(go_reading)
        os.close(writing)
        self.reading = reading

    def go(self, read=0):
        """Starts the writes; `read`: how many bytes the reader has read so
        far."""
        os.write(self.go_writing, str(read).encode())

    def gap(self):
        """Waits for the writes to be done; their gap, in seconds."""
        with os.fdopen(self.reading) as told:
            self.reading = None
            words = told.read().split()
        if not words:
            raise AssertionError("the writer of the pieces failed before its last write")
        stamp, end = (float(word) for word in words)
        return end - stamp

    def stop(self):
        """Ends the writer where it has not finished (the test failed
        meanwhile), and reaps it."""
        os.close(self.go_writing)
        if self.reading is not None:
            os.close(self.reading)
        if os.waitpid(self.pid, os.WNOHANG)[0] == 0:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
