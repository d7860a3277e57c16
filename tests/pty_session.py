"""A program on a pseudo-terminal, typed at and read from as a person at a
terminal would: shared by the terminal tests of every build."""

import errno
import fcntl
import os
import platform
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time
import tty

DEADLINE = 30  # seconds; only a hung or lost program gets anywhere near it

ROWS = ["1 2 3 4 5", "6 7 8 9 10", "11 12 13 14 15", "16 17 18 19 20"]

# What the terminal shows once the rows above were typed, each ended with
# Enter: the same on every platform.
SAMPLE_SCREEN = "\n".join(
    [f"Enter 5 numbers for {row} string: {numbers}" for row, numbers in enumerate(ROWS, 1)]
    + ["Result:", "1 1", "2 6", "3 11", "4 16", "5 2", "6 7", "7 12", "8 17", "9 3", "10 8",
       "11 13", "12 18", "13 4", "14 9", "15 14", "16 19", "17 5", "18 10", "19 15", "20 20",
       "Press Enter"])

# The number of read(2) in /proc/PID/syscall, by machine.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63, "riscv64": 63, "i686": 3}.get(platform.machine())


def blocked_reading(pid, target):
    """Whether process `pid` is blocked in read(2) on the file `target`."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return False
    if len(fields) < 2 or not fields[0].isdigit() or int(fields[0]) != READ_SYSCALL:
        return False
    try:
        path = os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}")
    except OSError:
        return False
    return path == target


def start_as_a_shell_would():
    """Gives the program every signal at its default action and none blocked,
    as a shell starts a command in the foreground, whatever this test was
    started with: a script's background job (`tools/test-all &`) inherits
    SIGINT and SIGQUIT ignored, and a program rightly keeps them so."""
    for number in range(1, signal.NSIG):
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):  # SIGKILL, SIGSTOP, and numbers no signal has
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


class Session:
    """The program on a pseudo-terminal.  The test keeps the terminal's slave
    side open, to read its settings and what is left in its input."""

    def __init__(self, command, stdin=None, stdout=None, controlling=True,
                 ignore_hangup=False):
        self.master, self.slave = pty.openpty()
        # Room for the whole dialogue and the longest error line.
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 132, 0, 0))
        self.before = termios.tcgetattr(self.slave)
        self.screen = b""

        def take_terminal():
            start_as_a_shell_would()
            if ignore_hangup:  # as nohup starts it
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
            if controlling:
                fcntl.ioctl(2, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            command,
            stdin=stdin if stdin is not None else self.slave,
            stdout=stdout if stdout is not None else self.slave,
            stderr=self.slave,
            start_new_session=True,
            preexec_fn=take_terminal,
        )

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    def type(self, text):
        os.write(self.master, text.encode() if isinstance(text, str) else text)

    def read_until(self, text):
        """Reads until the program has written `text`; returns all it wrote."""
        self.read_while_not(lambda: text.encode() in self.screen, text)
        return self.screen.decode(errors="replace")

    def show(self, text):
        """Reads until the screen, as a terminal draws it, shows `text`."""
        self.read_while_not(lambda: text in Screen(self.screen).text(), text)

    def read_while_not(self, shown, text):
        end = time.monotonic() + DEADLINE
        while not shown():
            left = end - time.monotonic()
            if left <= 0 or not self.read_some(left):
                raise AssertionError(f"never showed {text!r}; screen: {self.screen!r}")

    def read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError as error:  # EIO: the terminal has hung up
            if error.errno != errno.EIO:
                raise
            return False
        self.screen += chunk
        return bool(chunk)

    def drain(self):
        while self.read_some(0):
            pass
        return self.screen.decode(errors="replace")

    def settings(self):
        return termios.tcgetattr(self.slave)

    def watch(self, done, failure, what):
        """Reads the screen until `done()`; fails as soon as `failure()`
        gives a reason, or at the deadline."""
        end = time.monotonic() + DEADLINE
        while not done():
            reason = failure()
            if reason:
                raise AssertionError(f"{reason}; screen: {self.screen!r}")
            if time.monotonic() > end:
                raise AssertionError(f"never {what}")
            self.read_some(0.01)

    def wait_until(self, condition, what):
        """Reads the screen while waiting for `condition()`; fails if the
        program ends first."""
        def ended():
            if self.process.poll() is not None:
                return f"ended with {self.process.returncode} instead of waiting"
            return None

        self.watch(condition, ended, what)

    def wait_until_ended_without_reading(self, target):
        """Waits for the program to end; fails if it blocks reading the file
        `target` first."""
        self.watch(lambda: self.process.poll() is not None,
                   lambda: blocked_reading(self.process.pid, target) and f"waited on {target}",
                   "ended")

    def wait_until_reading(self, target):
        """Waits until the program is blocked reading the file `target`."""
        self.wait_until(lambda: blocked_reading(self.process.pid, target), f"waited on {target}")

    def wait_for_key_wait(self):
        """Waits until the program waits for its key on /dev/tty, the way
        every program that talks to the terminal itself does."""
        self.read_until("Press Enter")
        self.wait_until_reading("/dev/tty")

    def exit_status(self):
        try:
            return self.process.wait(timeout=DEADLINE)
        finally:
            self.drain()

    def pending_input(self):
        """What a program started next on this terminal would read."""
        settings = self.settings()
        try:
            tty.setraw(self.slave)
            attrs = termios.tcgetattr(self.slave)
            attrs[6][termios.VMIN] = 0
            attrs[6][termios.VTIME] = 0
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
            return os.read(self.slave, 4096)
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, settings)




class Screen:
    """What a terminal shows for the bytes a program wrote: text, carriage
    returns, line feeds and the few control sequences that a console draws
    with (cursor moves, erasing, cursor and colour switches).  A sequence it
    does not know is an error, not a guess."""

    SEQUENCE = re.compile(r"\x1b\[(\??)([0-9;]*)([A-Za-z])|\x1b\]0;[^\x07]*\x07")

    def __init__(self, data=b""):
        self.lines = [[]]
        self.row = 0
        self.column = 0
        self.feed(data)

    def feed(self, data):
        text = data.decode(errors="replace") if isinstance(data, bytes) else data
        at = 0
        while at < len(text):
            if text[at] == "\x1b":
                match = self.SEQUENCE.match(text, at)
                if not match:
                    raise ValueError(f"unknown control sequence {text[at:at + 12]!r}")
                self.control(*match.groups())
                at = match.end()
                continue
            self.put(text[at])
            at += 1

    def control(self, private, parameters, final):
        if private or final is None or final == "m":
            return  # cursor shown or hidden, colours, window title
        numbers = [int(n) if n else 0 for n in parameters.split(";")] if parameters else []
        count = max(numbers[0], 1) if numbers else 1
        if final == "C":
            self.column += count
        elif final == "D":
            self.column = max(self.column - count, 0)
        elif final == "A":
            self.row = max(self.row - count, 0)
        elif final in "Bd":
            self.move_to(self.row + count if final == "B" else count - 1, self.column)
        elif final == "G":
            self.column = count - 1
        elif final in "Hf":
            row, column = (numbers + [1, 1])[:2]
            self.move_to(max(row, 1) - 1, max(column, 1) - 1)
        elif final == "K":
            del self.lines[self.row][self.column:]
        elif final == "J":
            del self.lines[self.row][self.column:]
            del self.lines[self.row + 1:]
        else:
            raise ValueError(f"unknown control sequence {final!r}")

    def move_to(self, row, column):
        while len(self.lines) <= row:
            self.lines.append([])
        self.row, self.column = row, column

    def put(self, char):
        if char == "\r":
            self.column = 0
        elif char == "\n":
            self.move_to(self.row + 1, self.column)
        elif char == "\b":
            self.column = max(self.column - 1, 0)
        elif char == "\x07":
            pass
        else:
            line = self.lines[self.row]
            line.extend(" " * (self.column + 1 - len(line)))
            line[self.column] = char
            self.column += 1

    def text(self):
        """The screen's lines as a person reads them: trailing blanks, which
        no one can see, left off, and so are the empty lines at the bottom."""
        lines = ["".join(line).rstrip() for line in self.lines]
        while lines and not lines[-1]:
            lines.pop()
        return "\n".join(lines)
