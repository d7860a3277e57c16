"""A test script that draws the screen, run by hand on a Python that lacks
pyte: it runs itself again on the system's Python, which has it, or says
in one line which package to install.

Usage: pyte_python_test.py PROGRAM [--emulator CMD]
"""

import os
import subprocess
import sys
import unittest

from harness.pyte_python import RUN_AGAIN, SYSTEM_PYTHON, has_pyte
from harness.run_program import take_emulator

PROGRAM = []  # the program, and --emulator CMD in a cross build
TIMEOUT = 120  # seconds; one short case of the terminal tests
TERMINAL_TEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "terminal_test.py")
ONE_CASE = "AtATerminal.test_session_looks_as_typed"  # draws the screen with pyte


def run_without_pyte(environment):
    """The terminal test's one case, on the system's Python with its site
    folders left out (-S), where pyte is installed."""
    return subprocess.run([SYSTEM_PYTHON, "-S", TERMINAL_TEST, *PROGRAM, ONE_CASE],
                          env=dict(os.environ, **environment), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=TIMEOUT, check=False)


class WithoutPyte(unittest.TestCase):
    def setUp(self):
        if not has_pyte(SYSTEM_PYTHON):
            self.skipTest(f"{SYSTEM_PYTHON} cannot import pyte (Debian package python3-pyte)")

    def test_runs_again_on_the_systems_python(self):
        result = run_without_pyte({})
        self.assertEqual(result.returncode, 0, result.stderr.splitlines()[-1:])

    def test_says_in_one_line_what_to_install(self):
        # As where the system's Python lacks pyte too: it has been run again.
        result = run_without_pyte({RUN_AGAIN: "1"})
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("cannot import pyte: install Debian's python3-pyte", result.stderr)


if __name__ == "__main__":
    EMULATOR = take_emulator(sys.argv)
    PROGRAM = [os.path.abspath(sys.argv.pop(1))] + (["--emulator", " ".join(EMULATOR)]
                                                    if EMULATOR else [])
    unittest.main(verbosity=2)
