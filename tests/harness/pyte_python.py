"""The Python of the tests that draw the screen: one that has pyte.  CMake
picks it for CTest; a test script run by hand may meet a python3 of the
user's own first on PATH (pyenv's, a virtual environment's) that lacks it."""

import importlib.util
import os
import subprocess
import sys

# Debian's python3-pyte is installed for the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"


def has_pyte(python):
    return subprocess.run([python, "-c", "import pyte"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60, check=False).returncode == 0


# Set for the script run again, so that it is run again at most once.
RUN_AGAIN = "MATRIX_TRAVERSAL_TEST_PYTHON_AGAIN"


def with_pyte():
    """Goes on where this Python has pyte; runs the script again on the
    system's Python where that has it; else ends with one line that says
    what to install."""
    if importlib.util.find_spec("pyte") is not None:
        return
    if RUN_AGAIN not in os.environ and os.path.exists(SYSTEM_PYTHON) and has_pyte(SYSTEM_PYTHON):
        os.execve(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv], dict(os.environ, **{RUN_AGAIN: "1"}))
    sys.exit(f"{sys.argv[0]}: {sys.executable} cannot import pyte: install Debian's "
             f"python3-pyte and run the test with {SYSTEM_PYTHON}")
