"""The program in a real terminal emulator: xterm on a display of its own
(Xvfb), with the rows and the key typed on the X server's keyboard
(xdotool, through XTEST), so that every key comes as xterm itself encodes
it.

Inside xterm a small wrapper (this file, with --inside) notes the
terminal's settings, runs the program, and then notes its exit status,
the settings after it, and what is left on the terminal for whatever reads
it next; the test reads that back from a file.

Usage: xterm_test.py PROGRAM
"""

import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from harness.expected import WORKED_EXAMPLE
from harness.pty_session import (DEADLINE, SeenThroughProc, asleep, comparable, in_key_mode,
                                 in_the_foreground, key_mode_wait, pending_input, queued_input,
                                 run_tests, start_as_a_shell_would, wait_for)
from harness.pyte_python import with_pyte

PROGRAM = ""

TOOLS = {"Xvfb": "xvfb", "xterm": "xterm", "xdotool": "xdotool", "xmodmap": "x11-xserver-utils"}

# é gets a key of its own, as on many European keyboards: the key beside
# the left Shift of a 105-key keyboard, which the US layout gives < and >.
# (xdotool would otherwise map a spare key to it for the one key press and
# back at once, and a loaded xterm may read the press after the mapping has
# gone back, and type nothing.)
KEY_FOR_E_ACUTE = "keycode 94 = eacute Eacute"

# Each key by the name xdotool gives it, and what it is.
KEYS = [
    ("k", "a letter"),
    ("Return", "Enter"),
    ("Up", "an arrow key"),
    ("F5", "a function key"),
    ("alt+x", "Alt with a letter"),
    ("ctrl+c", "Ctrl-C"),
    ("eacute", "é"),
]


def ended_with_the_test():
    """For a child that must not outlive the test, even one killed at its
    timeout: the child gets SIGTERM when the test ends.  It starts with
    every signal at its default action, whatever the test was started with
    (a hang-up ignored by nohup would keep xterm from ending at one)."""
    start_as_a_shell_would()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def until(condition, what, failure=lambda: None):
    """Waits for `condition()`, looking often, to a deadline; fails as soon
    as `failure()` gives a reason.  xterm draws the screen, which the test
    does not see."""
    wait_for(condition, failure, what, lambda: time.sleep(0.01))  # the pace of the look


def read_file(path):
    """The file's content, or None while it is not there; the wrapper
    writes each file whole, under its final name at once."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def write_whole(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


def as_json(settings):
    control = [c[0] if isinstance(c, bytes) else c for c in comparable(settings)[6]]
    return settings[:6] + [control]


def inside(program, folder):
    """The wrapper that xterm runs: what a shell without job control would
    do with the program, and notes on it."""
    before = termios.tcgetattr(0)
    child = subprocess.Popen([program])
    write_whole(os.path.join(folder, "pid"), str(child.pid))
    status = child.wait()
    after = termios.tcgetattr(0)
    left = pending_input(0)
    write_whole(os.path.join(folder, "result"), json.dumps({
        "status": status, "before": as_json(before), "after": as_json(after),
        "left": left.hex()}))


class InXterm(SeenThroughProc):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        missing = [f"{tool} not found (Debian package {package})"
                   for tool, package in TOOLS.items() if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest("; ".join(missing))
        cls.display = cls.start_display()
        subprocess.run(["xmodmap", "-display", cls.display, "-e", KEY_FOR_E_ACUTE],
                       timeout=DEADLINE, check=True)

    @classmethod
    def start_display(cls):
        """Xvfb on a display number of its own choosing, free on this
        machine; it says which once it is ready.  -noreset: an X server
        starts anew whenever its last client has gone, refusing connections
        for a moment and forgetting its keymap, and each xterm here is the
        only client while it runs."""
        ready, told = os.pipe()
        cls.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(told), "-nolisten", "tcp", "-noreset",
             "-screen", "0", "800x600x24"],
            pass_fds=(told,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=ended_with_the_test)
        os.close(told)
        try:
            number = b""
            end = time.monotonic() + DEADLINE
            while not number.endswith(b"\n"):
                if not select.select([ready], [], [], max(end - time.monotonic(), 0))[0]:
                    raise AssertionError("Xvfb never said its display")
                chunk = os.read(ready, 16)
                if not chunk:
                    raise AssertionError(f"Xvfb ended with {cls.server.wait()}")
                number += chunk
        except BaseException:
            cls.stop_display()
            raise
        finally:
            os.close(ready)
        return f":{number.decode().strip()}"

    @classmethod
    def stop_display(cls):
        cls.server.terminate()
        cls.server.wait()

    @classmethod
    def tearDownClass(cls):
        cls.stop_display()

    def xdotool(self, *words):
        return subprocess.run(["xdotool", *words], env=self.environment(), capture_output=True,
                              text=True, timeout=DEADLINE, check=True).stdout

    def environment(self):
        return {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "HOME": self.folder, "LC_ALL": "C.UTF-8", "TERM": "xterm"}

    def start_xterm(self):
        """xterm, with Alt sending ESC before the key, as most set it, and
        the wrapper in it; gives the program's process id once it runs."""
        self.folder = tempfile.mkdtemp(prefix="matrix-traversal-xterm-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        errors = os.path.join(self.folder, "errors")
        with open(errors, "w") as error_file:
            terminal = subprocess.Popen(
                ["xterm", "-geometry", "100x40+0+0", "-u8", "-xrm", "XTerm*metaSendsEscape: true",
                 "-e", sys.executable, os.path.abspath(__file__), "--inside", PROGRAM,
                 self.folder],
                env=self.environment(), stdout=subprocess.DEVNULL, stderr=error_file,
                preexec_fn=ended_with_the_test)
        self.addCleanup(self.end, terminal)
        until(lambda: read_file(os.path.join(self.folder, "pid")), "ran the program",
              lambda: terminal.poll() is not None
              and f"xterm ended with {terminal.returncode}: {read_file(errors)!r}")
        pid = int(read_file(os.path.join(self.folder, "pid")))
        window = self.xdotool("search", "--sync", "--onlyvisible", "--pid", str(terminal.pid))
        self.xdotool("windowfocus", "--sync", window.split()[0])
        return pid

    def end(self, terminal):
        """Waits for xterm to end, as it does once the wrapper has; hangs it
        up where it has not, and kills it where that does not end it.  Where
        the program has not ended (a case that failed before its key), it is
        killed at once: the terminal's hang-up then ends the program."""
        endings = [None, signal.SIGHUP, signal.SIGKILL]
        if read_file(os.path.join(self.folder, "result")) is None:
            endings = [signal.SIGKILL]
        for ending in endings:
            if ending is not None:
                terminal.send_signal(ending)
            try:
                terminal.wait(timeout=DEADLINE)
                return
            except subprocess.TimeoutExpired:
                pass

    def test_keys_typed_at_xterm(self):
        for key, name in KEYS:
            with self.subTest(name):
                pid = self.start_xterm()
                slave = os.open(os.readlink(f"/proc/{pid}/fd/0"), os.O_RDWR | os.O_NOCTTY)
                self.addCleanup(os.close, slave)
                until(lambda: queued_input(slave) == 0 and asleep(pid), "waited for the numbers")
                self.xdotool("type", "--delay", "5", WORKED_EXAMPLE)
                # The program sets the key mode before it writes "Press
                # Enter", and sleeps once xterm has taken it: asleep in the
                # key mode, in the foreground, it waits for its key.
                key_mode_wait(lambda what: until(lambda: (in_key_mode(termios.tcgetattr(slave))
                                                          and asleep(pid)
                                                          and in_the_foreground(pid)), what),
                              lambda: termios.tcgetattr(slave))
                self.xdotool("key", key)
                until(lambda: read_file(os.path.join(self.folder, "result")), "ended")
                result = json.loads(read_file(os.path.join(self.folder, "result")))
                self.assertEqual(result["status"], 0)
                self.assertEqual(result["after"], result["before"])
                self.assertEqual(bytes.fromhex(result["left"]), b"", "the key left bytes behind")


if __name__ == "__main__":
    with_pyte()
    if sys.argv[1] == "--inside":
        inside(*sys.argv[2:4])
    else:
        PROGRAM = os.path.realpath(sys.argv.pop(1))
        run_tests()
