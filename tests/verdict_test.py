"""tools/verdict on results as a run without CI, lintian and the arm64 tools
leaves them: it gives the lines that the contributor's guide shows for such
a run.

Usage: verdict_test.py VERDICT GUIDE
"""

import os
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

VERDICT = GUIDE = None
TIMEOUT = 60  # seconds
BUILDS = ["dev", "asan", "clang", "fuzz", "release-tests", "windows", "arm64"]
NO_ARM64 = "aarch64-linux-gnu-g++ not found (Debian package g++-aarch64-linux-gnu)"


def passed(name):
    return f'<testcase name="{name}" classname="{name}" time="0.1" status="run"/>'


def skipped(name, output):
    """A skipped test as CTest writes it, with what the test printed."""
    return (f'<testcase name="{name}" classname="{name}" time="0.1" status="notrun">'
            f'<skipped message="SKIP_RETURN_CODE=77"/>'
            f'<system-out>{escape(output)}</system-out></testcase>')


def junit(cases):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="tests">'
            + "".join(cases) + "</testsuite>\n")


def guide_block():
    """The guide's lines of a run without lintian and the arm64 tools."""
    with open(GUIDE) as guide:
        text = guide.read()
    block = text.split("among others:\n\n```text\n", 1)[1].split("```", 1)[0]
    return block.splitlines()


class LocalRun(unittest.TestCase):
    def test_gives_the_guide_lines(self):
        # As many passed in dev as the guide says: the count is the suite's,
        # the lines are the verdict's.
        dev_line = next(line for line in guide_block() if line.startswith("dev "))
        dev_passed = int(dev_line.split()[1])
        dev = [passed(f"test_{number}") for number in range(dev_passed)] + [
            # unittest's way of saying why, and CMake's stand-in's.
            skipped("package_deb_lintian",
                    "test_no_error_and_no_warning (__main__.DebianLintian) ... "
                    "skipped 'lintian not found (Debian package lintian)'\n\nOK (skipped=1)\n"),
            skipped("package_deb_apt_install",
                    "skipped: installs into the system: runs only as root with CI set\n"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for build in BUILDS:
                if build == "arm64":
                    with open(os.path.join(folder, "arm64.skipped"), "w") as note:
                        note.write(NO_ARM64 + "\n")
                    continue
                with open(os.path.join(folder, build + ".xml"), "w") as results:
                    results.write(junit(dev if build == "dev" else [passed("unit_tests")]))
            result = subprocess.run([sys.executable, VERDICT, folder, *BUILDS],
                                    capture_output=True, text=True, timeout=TIMEOUT,
                                    check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        # Each of the guide's lines, in its order, among the verdict's.
        at = 0
        for line in guide_block():
            self.assertIn(line, lines[at:], result.stdout)
            at = lines.index(line, at) + 1


if __name__ == "__main__":
    VERDICT, GUIDE = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
