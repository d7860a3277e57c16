"""`cmake --install` into a fresh prefix gives a program that works, a man
page that renders, the README and the license.

Usage: install_test.py BUILD_DIR CMAKE
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = ""
CMAKE = ""
WORKED_EXAMPLE = b"1 2 3 4 5\n6 7 8 9 10\n11 12 13 14 15\n16 17 18 19 20\n"


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="matrix-traversal-install-")
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL)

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
        result = subprocess.run([self.installed("bin", "matrix-traversal")], input=WORKED_EXAMPLE,
                                capture_output=True, start_new_session=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Result:\n1 1 \n2 6 \n", result.stdout)
        self.assertTrue(result.stdout.endswith(b"20 20 \nPress Enter"))

    def test_man_page_renders(self):
        man = shutil.which("man")
        if man is None:
            self.skipTest("man not found (Debian package man-db)")
        page = self.installed("share", "man", "man1", "matrix-traversal.1.gz")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C")
        result = subprocess.run([man, "-l", page], capture_output=True, env=env, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "THE KEY WAIT", "EXIT STATUS",
                        "DIAGNOSTICS"]:
            self.assertIn(f"\n{heading}\n", text)
        self.assertIn("matrix-traversal: row 2, number 2:", text)
        self.assertNotIn("warning", result.stderr.decode())


if __name__ == "__main__":
    CMAKE = sys.argv.pop()
    BUILD_DIR = sys.argv.pop()
    unittest.main(verbosity=2)
