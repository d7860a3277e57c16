"""Running the program, as built, installed or packaged, and its man page:
what the tests share about how they start it and the time of its packages."""

import os
import subprocess
import tempfile

from .expected import WORKED_EXAMPLE

TIMEOUT = 120  # seconds; only a hung program or tool gets anywhere near it

# The SOURCE_DATE_EPOCH of the last package made of each preset: a time that
# no commit of the project has, and even, since a zip keeps times to two
# seconds.
SET_TIME = 1234567890  # 2009-02-13 23:31:30 UTC


def take_emulator(argv):
    """Takes `--emulator "COMMAND ARGS"` out of `argv` and returns its words:
    what a cross build runs its programs under (Wine, QEMU), or []."""
    if "--emulator" not in argv:
        return []
    at = argv.index("--emulator")
    words = argv[at + 1].split()
    del argv[at:at + 2]
    return words


def rows_in_a_file():
    """Standard input from a file that holds the worked example."""
    rows = tempfile.TemporaryFile()
    rows.write(WORKED_EXAMPLE.encode())
    rows.seek(0)
    return rows


def run_worked_example(command):
    """Runs `command` on the worked example, in a session of its own, so
    that it never waits for a key."""
    return subprocess.run(command, input=WORKED_EXAMPLE.encode(), capture_output=True,
                          start_new_session=True, timeout=TIMEOUT, check=False)


def render_man_page(*args):
    """man's text for a page (`-l FILE`, or a name), 80 columns, no pager."""
    env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C")
    return subprocess.run(["man", *args], capture_output=True, env=env, timeout=TIMEOUT,
                          check=False)
