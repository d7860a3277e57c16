"""tools/test-all: its refusal of what it does not know, with stand-ins for
cmake and the rest, so that a typo never starts the whole run; and the
record of a whole run, made by the real cmake and ctest on a project of
one CMakeLists.txt with the real presets, which a later ctest run of one
test leaves as it was.

Usage: test_all_test.py SOURCE_DIR
"""

import datetime
import os
import re
import shutil
import subprocess
import sys
import unittest

from harness.compare import check_same
from harness.tool_run import ToolTree, check_options, left, write

SOURCE_DIR = None
# As tools/test-all runs them.
BUILDS = ["dev", "asan", "clang", "fuzz", "release-tests", "windows", "arm64"]

# A project that every preset configures, builds and tests in a moment: two
# tests in every build, and the one test and the one target that the fuzz
# presets name.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(stand_in LANGUAGES NONE)
enable_testing()
add_custom_target(dialogue_fuzzer)
foreach(name IN ITEMS first second dialogue_fuzz)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E true)
endforeach()
"""


class Options(unittest.TestCase):
    def test_help_and_refusals(self):
        check_options(self, SOURCE_DIR, "test-all", [["--bogus"], ["dev"], ["--help", "dev"]])


class Record(unittest.TestCase):
    def setUp(self):
        self.tree = ToolTree(SOURCE_DIR, {})
        self.addCleanup(self.tree.close)
        for name in ("CMakePresets.json", "cmake"):
            source = os.path.join(SOURCE_DIR, name)
            (shutil.copytree if os.path.isdir(source) else shutil.copy)(
                source, os.path.join(self.tree.root, name))
        write(os.path.join(self.tree.root, "CMakeLists.txt"), PROJECT)
        write(os.path.join(self.tree.root, ".gitignore"), "/build/\n")
        # A clone of its own, whatever git's settings on this machine are.
        self.git_environment = dict(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
                                    GIT_AUTHOR_NAME="test", GIT_AUTHOR_EMAIL="test@example.org",
                                    GIT_COMMITTER_NAME="test",
                                    GIT_COMMITTER_EMAIL="test@example.org")
        for command in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "stand-in"]):
            self.run_in_tree(["git", *command])
        self.commit = self.run_in_tree(["git", "rev-parse", "--short", "HEAD"]).strip()

    def run_in_tree(self, command):
        """Runs `command` in the clone, which must succeed; its output."""
        result = subprocess.run(command, cwd=self.tree.root, capture_output=True, text=True,
                                env=dict(os.environ, **self.git_environment),
                                stdin=subprocess.DEVNULL, timeout=left(), check=False)
        self.assertEqual(result.returncode, 0,
                         f"{' '.join(command)}: {result.stdout[-2000:]}{result.stderr[-2000:]}")
        return result.stdout

    def test_a_ctest_run_of_one_test_leaves_the_record_of_the_whole_run(self):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        whole = self.tree.run("test-all", env=dict(self.git_environment, CTEST_PARALLEL_LEVEL="2"))
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(whole.returncode, 0, whole.stdout[-3000:] + whole.stderr[-3000:])
        at = whole.stdout.rfind("\nVerdict of ")
        self.assertNotEqual(at, -1, f"no verdict at the end of: {whole.stdout[-3000:]}")
        said = whole.stdout[at:]
        # The run it names: tools/test-all, at the clone's commit, started
        # and ended while it ran.
        named = re.match(r"\nVerdict of tools/test-all at commit (\w+), run "
                         r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) to \d\d:\d\d:\d\d UTC\n", said)
        self.assertIsNotNone(named, f"expected: the run named on the verdict's first line; came: "
                                    f"{said.splitlines()[1]!r}")
        started = datetime.datetime.fromisoformat(named[2] + "+00:00")
        check_same(self, "the clone's", ("commit", self.commit, named[1]),
                   came_from="the verdict names")
        self.assertTrue(before <= started <= after,
                        f"expected: a start from {before} to {after}; came: {started}")
        # Each build that ran, with its three tests, or its skip.
        for build in BUILDS:
            self.assertRegex(said, rf"\n{re.escape(build)} +(3 passed, 0 failed, 0 skipped|1 "
                                   rf"passed, 0 failed, 0 skipped|skipped: )", said)

        one = subprocess.run(["ctest", "--preset", "dev", "-R", "^first$"], cwd=self.tree.root,
                             capture_output=True, text=True, timeout=left(), check=False)
        self.assertEqual(one.returncode, 0, one.stdout + one.stderr)
        again = self.tree.run("verdict", "build/test-results", *BUILDS, cwd=self.tree.root)
        check_same(self, "the verdict at the end of tools/test-all",
                   ("the verdict", said, again.stdout),
                   came_from="tools/verdict wrote after ctest -R '^first$'")


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
