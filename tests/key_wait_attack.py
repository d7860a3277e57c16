"""The key wait under attack: many runs of the program as a job of the job
shell (job_shell.py), each with a random script of what may befall a job
while it waits for its key: stops (SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP),
`bg` and `fg`, continues sent with no shell involved, window changes, keys
(whole or in pieces) and fatal signals, a fatal signal racing the key among
them.  After each run:

- the run ended: at every step the program has a deadline, and a program
  that waits for a key after it has taken a fatal signal has survived it;
- the status: 0 after a key, killed by the fatal signal where one was sent
  (either, where a key and a fatal signal raced);
- the terminal's settings: the user's where the job ended in the
  foreground, the shell's where it ended in the background;
- nothing left for the shell: where the job ended in the foreground, no
  byte typed is left in the terminal's input, save those that may have come
  after the program had gone (bytes written once it was last seen alive
  with all earlier ones taken or queued).

A plain run, a key at the wait and nothing else, comes first: where it
fails, the attack is not made.

Usage: key_wait_attack.py PROGRAM [--emulator CMD] [--runs N]
                          [--seed SEED | --fresh] [--jobs J]

Run K of a seed S follows the script that `--seed S/K` gives: a failure is
printed with that seed and its script, and `--seed S/K --runs 50` plays the
same script 50 times.  The seed is fixed by default, so that a verdict
depends on the program alone; --fresh takes a new one from the clock, for
scripts not played before.  The runs go J at a time (by default as many as
the processors it may run on).  It exits 1 if a run failed.
"""

import argparse
import collections
import concurrent.futures
import datetime
import fcntl
import os
import random
import signal
import struct
import sys
import termios
import time
import traceback

from harness.job_shell import line_editor_settings
from harness.pty_session import JobShell, Missed, gone, is_stopped, signal_pending
from harness.run_program import rows_in_a_file, take_emulator

PROGRAM = []
# The seed of the runs where none is given: CI plays the same scripts until
# the program changes.
FIXED_SEED = "fixed"

STOPS = ("SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGSTOP")
FATAL = ("SIGTERM", "SIGHUP", "SIGINT", "SIGALRM", "SIGUSR1", "SIGRTMIN", "SIGRTMIN+1",
         "SIGRTMAX")
# Each key as the pieces in which its bytes come.  A key is split only
# where the program waits long for its rest (after ESC [, within a letter
# of two bytes), never after ESC alone, which is a key in itself.
KEYS = {
    "k": [b"k"],
    "arrow": [b"\x1b[A"],
    "arrow-in-pieces": [b"\x1b[", b"A"],
    "e-acute": ["é".encode()],
    "e-acute-in-pieces": [b"\xc3", b"\xa9"],
}


def signal_number(name):
    """The signal of a name such as SIGTERM or SIGRTMIN+1."""
    base, _, offset = name.partition("+")
    return signal.Signals[base] + int(offset or 0)


def pause(rng):
    """A random pause between two events: none, a few microseconds (busy),
    or up to a few milliseconds."""
    kind = rng.random()
    if kind < 0.3:
        return ("gap", 0)
    if kind < 0.7:
        return ("gap", rng.randrange(0, 100))
    return ("gap", rng.randrange(100, 5000))


def job_control_event(rng):
    kind = rng.random()
    if kind < 0.35:
        return ("stop", rng.choice(STOPS))
    if kind < 0.5:
        return ("cont",)
    if kind < 0.62:
        return ("bg",)
    if kind < 0.77:
        return ("fg",)
    if kind < 0.92:
        return ("winch", rng.randrange(10, 60), rng.randrange(40, 200))
    return ("sigwinch",)


def script(rng):
    """A random script: where the job starts, then its events."""
    events = []
    for _ in range(rng.randrange(0, 7)):
        events += [job_control_event(rng), pause(rng)]
    key = ("key", rng.choice(sorted(KEYS)))
    fatal = ("fatal", rng.choice(FATAL))
    ending = rng.random()
    if ending < 0.3:
        events += [key]
    elif ending < 0.45:
        events += [fatal]
    elif ending < 0.7:
        events += [key, pause(rng), ("sync",), fatal]  # the fatal signal racing the key
    elif ending < 0.85:
        events += [("settle",), fatal, pause(rng), ("key-now", key[1])]
    else:
        events += [key]
        for _ in range(rng.randrange(1, 4)):
            events += [pause(rng), job_control_event(rng)]
    where = "background" if rng.random() < 0.2 else "foreground"
    return where, events


def describe(where, events):
    return " ".join([where] + ["-".join(str(word) for word in event) for event in events])


def alive(pid):
    return not gone(pid)


class Failure(Exception):
    def __init__(self, kind, detail):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind


class Run:
    """One run: the job shell, the program as its job, and what the script
    has done to it so far."""

    def __init__(self, where):
        with rows_in_a_file() as rows:
            self.shell = JobShell(PROGRAM, where, stdin=rows)
        self.session = self.shell.session
        self.pid = self.session.pid
        self.user = self.session.before
        self.editor = line_editor_settings(self.user)
        self.foreground = where == "foreground"  # as the shell has it
        self.end = None
        self.stops = 0  # stops the shell has reported
        self.written = b""  # every byte typed
        self.synced = 0  # how many of them the program surely had in time
        # Whether a key was begun before any fatal signal was sent (None: no
        # key was typed).  The program may take a begun key for the key once
        # it has waited for the rest.
        self.key_before_fatal = None
        self.fatal = None
        self.fatals_before_key = 0
        self.raced = False

    def close(self):
        self.shell.close()

    def take_reports(self):
        try:
            self.shell.heard += os.read(self.shell.reports, 4096)
        except BlockingIOError:
            pass
        while b"\n" in self.shell.heard:
            line, self.shell.heard = self.shell.heard.split(b"\n", 1)
            words = line.decode().split()
            if words[0] == "stopped":
                self.foreground = False  # the shell takes the terminal back
                self.stops += 1
            elif words[0] in ("exited", "killed"):
                self.end = words

    def send(self, name):
        try:
            os.killpg(self.pid, signal_number(name))
        except ProcessLookupError:
            pass

    def survived(self):
        """Why the run has failed where the program has taken the fatal
        signal and waits for a key again."""
        if self.fatal is None:
            return None
        try:
            # Taken, and then back in the wait: in this order.
            taken = not signal_pending(self.pid, signal_number(self.fatal))
        except OSError:  # gone
            return None
        if taken and self.waiting() and alive(self.pid):
            return f"waited for a key after taking {self.fatal}"
        return None

    def started(self):
        try:
            return os.readlink(f"/proc/{self.pid}/exe") != os.path.realpath(sys.executable)
        except OSError:
            return False

    def stop_on_its_way(self):
        """Whether a stop is pending for the program, sent and not yet
        taken."""
        try:
            return any(signal_pending(self.pid, number)
                       for number in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU))
        except OSError:  # gone
            return False

    def waiting(self):
        return self.session.in_key_wait() and not is_stopped(self.pid)

    def watch(self, done, what):
        def finished():
            self.take_reports()
            return done()

        try:
            self.session.watch(finished, self.survived, what)
        except Missed as missed:
            raise Failure("no end" if missed.deadline else "survived", missed.line) from None

    def settle(self):
        """Brings the job to the foreground and waits until it waits for its
        key there; False where it has ended."""
        def settled():
            if self.end:
                return True
            if not self.foreground:
                self.shell.tell("fg")
                self.foreground = True
                return False
            return self.waiting()

        self.watch(settled, "came to the foreground and waited for a key")
        return self.end is None

    def sync(self):
        """Notes how many of the bytes typed the program has surely had,
        taken or queued, while it still runs: every one, where it is alive
        once what was on its way is in the terminal's input queue."""
        typed = len(self.written)
        self.session.queued_input()  # moves what is on its way into the queue
        if alive(self.pid):
            self.synced = max(self.synced, typed)

    def type_key(self, name, settle):
        """Types a key, once the job waits for it in the foreground where
        `settle`.  A stop that was on its way may drop a first piece before
        the program takes it (a stop flushes what the key mode had); then
        the key is typed again once the job is back."""
        while not settle or self.settle():
            if self.type_pieces(KEYS[name]) or not settle:
                return

    def type_pieces(self, pieces):
        """Types the pieces of a key, each once the program has taken the
        one before (the terminal's input queue is empty); False where a
        stop came first."""
        typed = 0
        for piece in pieces:
            if typed:
                self.watch(lambda: self.end or not alive(self.pid) or not self.foreground
                           or self.session.queued_input() == 0,
                           "took the first piece of the key")
                if not self.end and alive(self.pid) and self.session.queued_input() != 0:
                    return False
            self.session.type(piece)
            self.written += piece
            typed += len(piece)
            self.key_before_fatal = bool(self.key_before_fatal) or self.fatal is None
        return True

    def play(self, event):
        kind = event[0]
        if kind == "gap":
            if event[1] < 100:
                end = time.perf_counter() + event[1] * 1e-6
                while time.perf_counter() < end:
                    pass
            else:
                time.sleep(event[1] * 1e-6)
        elif kind in ("stop", "fatal"):
            if kind == "fatal":
                self.fatal = event[1]
            self.send(event[1])
        elif kind == "cont":
            self.send("SIGCONT")
        elif kind in ("bg", "fg"):
            self.shell.tell(kind)
            if kind == "fg":
                self.foreground = True
        elif kind == "winch":
            fcntl.ioctl(self.session.master, termios.TIOCSWINSZ,
                        struct.pack("HHHH", event[1], event[2], 0, 0))
        elif kind == "sigwinch":
            self.send("SIGWINCH")
        elif kind == "settle":
            self.settle()
        elif kind == "sync":
            self.raced = True
            self.sync()
        elif kind in ("key", "key-now"):
            self.raced = self.raced or kind == "key-now"
            self.type_key(event[1], settle=kind == "key")

    def finish(self):
        """Ends the run, if the script has not: with a key where no fatal
        signal was sent, else by the signal once the job is continued."""
        self.take_reports()
        # A stop that was on its way when the key was typed drops the key
        # with what the terminal held (it is not left for the shell): the
        # key is typed again once the job is back.  A stop that the script
        # sent and the program has not yet taken lands first: the shell may
        # see no stop of a job that its `fg` continues at once, and no stop
        # reported would tell that the key was dropped.
        while self.end is None and self.fatal is None and self.settle():
            if self.stop_on_its_way():
                # (A job stopped meanwhile by SIGSTOP keeps it pending until
                # it is brought back.)
                self.watch(lambda: self.end or not self.stop_on_its_way()
                           or is_stopped(self.pid), "took the stop sent to it")
                continue
            self.sync()
            stops = self.stops
            self.session.type(b"k")
            self.written += b"k"
            self.key_before_fatal = True
            self.watch(lambda: self.end or self.stops > stops, "ended at the key")
        def ended():
            if self.end:
                return True
            if not self.foreground:  # a fatal signal waits for the job to go on
                self.shell.tell("fg")
                self.foreground = True
            return False

        self.watch(ended, "ended" if self.fatal is None else "ended by " + self.fatal)
        self.session.drain()

    def check(self):
        status, where = " ".join(self.end[:2]), self.end[2]
        allowed = set()
        if self.fatal is not None:
            allowed.add(f"killed {self.fatal}")
        if self.key_before_fatal is not None and (self.key_before_fatal or self.raced):
            allowed.add("exited 0")
        if status not in allowed:
            raise Failure("status", f"{status}, not {' or '.join(sorted(allowed))}")
        expected = self.user if where == "foreground" else self.editor
        found = self.session.settings()
        if found != expected:
            raise Failure("settings", f"ended in the {where} with "
                          + ("other" if found not in (self.user, self.editor) else
                             "the user's" if found == self.user else "the shell's")
                          + " settings on the terminal")
        if where == "foreground":
            left = self.session.pending_input()
            if len(left) > len(self.written) - self.synced:
                raise Failure("left for the shell", f"{left!r} of {self.written!r}")


def attack(seed):
    """One run of the script of `seed`; what went wrong, or None."""
    return play(*script(random.Random(seed)))


# The plain run, which comes first and alone: a key at the wait, nothing
# else.  Where it fails (a key wait that echoes, or that waits for a line
# end, never shows the key mode), every run would wait out its deadlines:
# the attack fails at once instead.
PLAIN_RUN = ("foreground", [("key", "k")])


def play(where, events):
    """One run of `events`, the job started `where`; what went wrong, or
    None."""
    run = Run(where)
    try:
        if where == "foreground":
            run.watch(lambda: run.end or run.waiting(), "waited for a key")
        else:
            # A signal that comes before the shell's child has become the
            # program is the shell's, not the program's.
            run.watch(lambda: run.end or run.started(), "started the program")
        for event in events:
            run.take_reports()
            if run.end:
                break
            run.play(event)
        run.finish()
        run.check()
        return None
    except Failure as failure:
        return failure.kind, str(failure)
    except Exception:  # pylint: disable=broad-except
        return "attack's own error", traceback.format_exc()
    finally:
        run.close()


def script_of(seed):
    return describe(*script(random.Random(seed)))


def main():
    global PROGRAM
    emulator = take_emulator(sys.argv)
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=20)
    seeds = parser.add_mutually_exclusive_group()
    seeds.add_argument("--seed", default=FIXED_SEED)
    seeds.add_argument("--fresh", action="store_true")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    if args.fresh:
        args.seed = datetime.datetime.now().isoformat(timespec="microseconds")
    PROGRAM = emulator + [os.path.abspath(args.program)]
    if "/" in args.seed:
        seeds = [args.seed] * args.runs
    else:
        seeds = [f"{args.seed}/{run}" for run in range(args.runs)]
    failure = play(*PLAIN_RUN)
    if failure:
        print(f"FAILED the plain run, {describe(*PLAIN_RUN)}: {failure[1]}; no attack made")
        return 1
    print(f"{args.runs} runs of seed {args.seed}, {args.jobs} at a time", flush=True)
    kinds = collections.Counter()
    with concurrent.futures.ProcessPoolExecutor(args.jobs, initializer=set_program,
                                                initargs=(PROGRAM,)) as pool:
        for seed, failure in zip(seeds, pool.map(attack, seeds)):
            if failure:
                kinds[failure[0]] += 1
                print(f"FAILED --seed {seed}: {failure[1]}\n  script: {script_of(seed)}",
                      flush=True)
    failed = sum(kinds.values())
    print(f"{args.runs} runs, {failed} failed" +
          "".join(f"; {kind}: {count}" for kind, count in sorted(kinds.items())))
    return 1 if failed else 0


def set_program(program):
    global PROGRAM
    PROGRAM = program


if __name__ == "__main__":
    sys.exit(main())
