"""tools/install-deps with stand-ins for apt-get, apt-cache, dpkg,
dpkg-query and id: what it installs and says, and its refusal of what it
does not know.  Nothing is ever installed.

Usage: install_deps_test.py SOURCE_DIR
"""

import sys
import unittest

from harness.tool_run import ToolTree, check_options

SOURCE_DIR = None

# The machine's packages as dpkg-query shows them: every one installed but
# those in $MISSING.  apt-cache knows every package but those in
# $NOT_IN_SOURCES; dpkg has arm64 added already.  A root user.
STAND_INS = {
    "id": "echo 0",
    "dpkg-query": 'case " $MISSING " in *" $3 "*) exit 1 ;; esac\nprintf "install ok installed"',
    "apt-cache": 'case " $NOT_IN_SOURCES " in *" $2 "*) exit 100 ;; esac',
    "apt-get": "exit 0",
    "dpkg": '[ "$1" = --print-foreign-architectures ] && echo arm64\nexit 0',
    "clang++": "echo 14.0.6",
}
NOTHING_MISSING = "install-deps: nothing was missing"


class Options(unittest.TestCase):
    def test_help_and_refusals(self):
        check_options(self, SOURCE_DIR, "install-deps",
                      [["--bogus"], ["--progam"], ["program"], ["--program", "--bench"]])


class WhatItInstalls(unittest.TestCase):
    def run_install(self, options, missing="", not_in_sources=""):
        tree = ToolTree(SOURCE_DIR, STAND_INS)
        self.addCleanup(tree.close)
        result = tree.run("install-deps", *options,
                          env={"MISSING": missing, "NOT_IN_SOURCES": not_in_sources})
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        installs = [call for call in tree.calls() if call.startswith("apt-get install")]
        return result.stdout.splitlines(), installs

    def test_says_in_one_line_that_nothing_was_missing(self):
        for options in ([], ["--program"], ["--bench"]):
            with self.subTest(options=options):
                lines, installs = self.run_install(options)
                self.assertEqual((lines, installs), ([NOTHING_MISSING], []))

    def test_installs_only_what_is_missing(self):
        # (options, missing, not in the package sources, the packages installed,
        #  a line it says)
        cases = [
            (["--program"], "ninja-build", "", ["ninja-build"], None),
            ([], "xterm zsh", "", ["zsh", "xterm"], None),
            ([], "lintian", "lintian", [], "install-deps: skipped lintian: not in the package "
             "sources; the lintian check of the .deb will be reported as skipped"),
        ]
        for options, missing, not_in_sources, installed, said in cases:
            with self.subTest(options=options, missing=missing):
                lines, installs = self.run_install(options, missing, not_in_sources)
                self.assertEqual(installs, [f"apt-get install -y -q {' '.join(installed)}"]
                                 if installed else [])
                self.assertNotIn(NOTHING_MISSING, lines)
                if said:
                    self.assertIn(said, lines)


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
