"""tools/release and the work tree: packages are made only of what is
committed, unless --dirty says to go on.  Run on a small repository of its
own that holds the release script, with a stand-in for cmake that notes
each build and fails it, so that no package is ever made.

Usage: release_test.py RELEASE_SCRIPT
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

RELEASE = None
TIMEOUT = 120  # seconds; the release stops at its first build here

# Notes its arguments, and fails as a build would that cannot be made.
CMAKE_STAND_IN = """#!/bin/sh
echo "$*" >>"$BUILDS_NOTED"
exit 1
"""


def git(repository, *args):
    subprocess.run(["git", "-C", repository, "-c", "user.name=Release Test",
                    "-c", "user.email=release-test@localhost", *args],
                   check=True, capture_output=True, timeout=TIMEOUT)


def changed(repository):
    with open(os.path.join(repository, "README.md"), "a") as readme:
        readme.write("a change\n")


def staged(repository):
    changed(repository)
    git(repository, "add", "README.md")


def untracked(repository):
    with open(os.path.join(repository, "notes.txt"), "w") as notes:
        notes.write("not in git\n")


class WorkTree(unittest.TestCase):
    def make_repository(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        repository = os.path.join(work, "clone")
        os.makedirs(os.path.join(repository, "tools"))
        shutil.copy(RELEASE, os.path.join(repository, "tools", "release"))
        with open(os.path.join(repository, "README.md"), "w") as readme:
            readme.write("matrix-traversal\n")
        git(repository, "init", "-q")
        git(repository, "add", ".")
        git(repository, "commit", "-q", "-m", "The release script")
        bin_folder = os.path.join(work, "bin")
        os.mkdir(bin_folder)
        with open(os.path.join(bin_folder, "cmake"), "w") as cmake:
            cmake.write(CMAKE_STAND_IN)
        os.chmod(os.path.join(bin_folder, "cmake"), 0o755)
        return repository, bin_folder, os.path.join(work, "builds")

    def release(self, repository, bin_folder, noted, *options):
        environment = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ["PATH"],
                           BUILDS_NOTED=noted)
        return subprocess.run(["sh", os.path.join(repository, "tools", "release"), *options],
                              env=environment, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT, check=False)

    def test_refuses_changes_unless_told_to_go_on(self):
        # (name, what is done to the clone, options, whether a build starts)
        cases = [
            ("all committed", None, [], True),
            ("a change to a committed file", changed, [], False),
            ("a change staged but not committed", staged, [], False),
            ("a file git does not track", untracked, [], True),
            ("a change, with --dirty", changed, ["--dirty"], True),
        ]
        for name, change, options, builds in cases:
            with self.subTest(name):
                repository, bin_folder, noted = self.make_repository()
                if change:
                    change(repository)
                result = self.release(repository, bin_folder, noted, *options)
                # The stand-in fails every build, so the release fails too.
                self.assertNotEqual(result.returncode, 0)
                if builds:
                    self.assertTrue(os.path.exists(noted), "no build started: " + result.stderr)
                    with open(noted) as builds_noted:
                        self.assertEqual(builds_noted.readline(),
                                         "--workflow --preset deb\n")
                    continue
                self.assertFalse(os.path.exists(noted), "a build started")
                self.assertFalse(os.path.exists(os.path.join(repository, "build")),
                                 "the release touched the build folder")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("release: "), lines[0])
                self.assertIn("not committed", lines[0])
                self.assertIn("--dirty", lines[0])


if __name__ == "__main__":
    RELEASE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
