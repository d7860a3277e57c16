"""tools/release with stand-ins for cmake and git: the umask it makes the
packages with, its refusal of changes that are not committed unless --dirty
says to go on, and its refusal of options it does not know.  No package is
ever made: the stand-in cmake makes a small file where one would be, or
fails.

Usage: release_test.py SOURCE_DIR
"""

import os
import stat
import subprocess
import sys
import unittest

from harness.tool_run import ToolTree, check_options, left

SOURCE_DIR = None

# A cmake whose workflow of each package preset (cmake --workflow --preset
# PRESET) notes the umask it was run with and makes a small file where the
# package would be, and a git that finds a clean work tree.
MAKING_CMAKE = """preset=$3
umask >>umask.log
case $preset in
    deb*) file=$preset.deb ;;
    tarball*) file=$preset.tar.gz ;;
    *) file=$preset.zip ;;
esac
mkdir -p "build/$preset"
echo "$preset" >"build/$preset/$file"
"""
CLEAN_GIT = """[ "$1" = rev-parse ] && echo 0123456
exit 0
"""
RELEASE_FILES = ["deb.deb", "deb-arm64.deb", "tarball.tar.gz", "tarball-arm64.tar.gz",
                 "windows-zip.zip", "SHA256SUMS"]


class Options(unittest.TestCase):
    def test_help_and_refusals(self):
        check_options(self, SOURCE_DIR, "release",
                      [["--bogus"], ["--dirty", "--drity"], ["one", "two"]])


class Umask(unittest.TestCase):
    def test_made_with_umask_022_whatever_the_callers(self):
        # CPack writes the .deb's outer archive with the modes that the
        # umask leaves, so the release makes everything with Debian's 022.
        # The caller here keeps every file to itself.
        tree = ToolTree(SOURCE_DIR, {"cmake": MAKING_CMAKE, "git": CLEAN_GIT})
        self.addCleanup(tree.close)
        result = tree.run("release", umask=0o077)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(tree.root, "umask.log")) as log:
            self.assertEqual(log.read().split(), ["0022"] * 5)
        out = os.path.join(tree.root, "build", "release-packages")
        self.assertEqual(sorted(os.listdir(out)), sorted(RELEASE_FILES))
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o755)
        for name in RELEASE_FILES:
            with self.subTest(name):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode), 0o644)
        with open(os.path.join(out, "SHA256SUMS")) as sums:
            self.assertEqual(sorted(line.split()[1] for line in sums), sorted(RELEASE_FILES[:-1]))


def git(repository, *args):
    subprocess.run(["git", "-C", repository, "-c", "user.name=Release Test",
                    "-c", "user.email=release-test@localhost", *args],
                   check=True, capture_output=True, timeout=left())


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
    """On a small repository of its own that holds the tools, with the
    machine's git and a cmake that fails every build."""

    def make_repository(self):
        tree = ToolTree(SOURCE_DIR, {"cmake": "exit 1"})
        self.addCleanup(tree.close)
        with open(os.path.join(tree.root, "README.md"), "w") as readme:
            readme.write("matrix-traversal\n")
        git(tree.root, "init", "-q")
        git(tree.root, "add", ".")
        git(tree.root, "commit", "-q", "-m", "The release script")
        return tree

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
                tree = self.make_repository()
                if change:
                    change(tree.root)
                result = tree.run("release", *options)
                # The stand-in fails every build, so the release fails too.
                self.assertNotEqual(result.returncode, 0)
                if builds:
                    self.assertEqual(tree.calls()[:1], ["cmake --workflow --preset deb"],
                                     "the first build: " + result.stderr)
                    continue
                self.assertEqual(tree.calls(), [], "a build started")
                self.assertFalse(os.path.exists(os.path.join(tree.root, "build")),
                                 "the release touched the build folder")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("release: "), lines[0])
                self.assertIn("not committed", lines[0])
                self.assertIn("--dirty", lines[0])


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
