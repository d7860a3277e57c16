"""`cmake --install` into a fresh prefix gives a program that works, a man
page that renders, the README and the license.

Usage: install_test.py BUILD_DIR CMAKE [--emulator CMD]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness.compare import check_run, check_same
from harness.expected import WORKED_EXAMPLE_OUTPUT
from harness.run_program import TIMEOUT, render_man_page, run_worked_example, take_emulator

BUILD_DIR = ""
CMAKE = ""
EMULATOR = []


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="matrix-traversal-install-")
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_tree_holds_the_program_its_page_and_its_documents(self):
        found = sorted(os.path.relpath(os.path.join(root, name), self.prefix)
                       for root, _, names in os.walk(self.prefix) for name in names)
        self.assertEqual(found, ["bin/matrix-traversal", "share/doc/matrix-traversal/LICENSE",
                                 "share/doc/matrix-traversal/README.md",
                                 "share/man/man1/matrix-traversal.1.gz"])

    def test_installed_program_runs(self):
        result = run_worked_example(EMULATOR + [self.installed("bin", "matrix-traversal")])
        check_run(self, result, "the model, tests/harness/expected.py",
                  stdout=WORKED_EXAMPLE_OUTPUT.encode(), status=0)

    def test_man_page_renders(self):
        if shutil.which("man") is None:
            self.skipTest("man not found (Debian package man-db)")
        result = render_man_page("-l", self.installed("share", "man", "man1",
                                                      "matrix-traversal.1.gz"))
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "THE KEY WAIT", "EXIT STATUS",
                        "DIAGNOSTICS"]:
            self.assertIn(f"\n{heading}\n", text)
        self.assertIn("matrix-traversal: row 2, number 2:", text)
        self.assertNotIn("warning", result.stderr.decode())

    def test_man_page_gives_the_readme_exit_statuses(self):
        # The statuses of the README's table, without their "(in the
        # shell)", are the tags of the page's EXIT STATUS, in that order.
        if shutil.which("man") is None:
            self.skipTest("man not found (Debian package man-db)")
        with open(self.installed("share", "doc", "matrix-traversal", "README.md")) as readme:
            table = readme.read().split("\n| status | meaning |\n", 1)[1].split("\n\n", 1)[0]
        rows = re.findall(r"^\| ([^|]+?) \|", table, re.MULTILINE)  # below the heading
        in_readme = [row.split(" (")[0] for row in rows]
        page = render_man_page("-l", self.installed("share", "man", "man1",
                                                    "matrix-traversal.1.gz")).stdout.decode()
        section = page.split("\nEXIT STATUS\n", 1)[1].split("\nDIAGNOSTICS\n", 1)[0]
        # A tag stands at the page's indent, words one blank apart; its text
        # follows after more blanks, or further in on the next line.
        in_page = re.findall(r"^ {7}(\S+(?: \S+)*)", section, re.MULTILINE)
        check_same(self, "this test", ("the README's statuses", ["0", "1", "141", "128 + N"],
                                       in_readme), came_from="the README")
        check_same(self, "the README's table", ("the page's EXIT STATUS tags", in_readme, in_page),
                   came_from="the man page")


if __name__ == "__main__":
    EMULATOR = take_emulator(sys.argv)
    CMAKE = sys.argv.pop()
    BUILD_DIR = sys.argv.pop()
    unittest.main(verbosity=2)
