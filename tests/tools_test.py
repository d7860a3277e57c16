"""The project's own tools and defaults, cheaply: the verdict of
tools/test-all on small sets of results, tools/release with stand-ins for
cmake and git, and the program of a packager's plain configure.

Usage: tools_test.py SOURCE_DIR [CLASS...]
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE_DIR = ""
TIMEOUT = 300  # seconds; only a hung tool or build gets anywhere near it


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def junit(cases):
    """A JUnit file as CTest writes it, for (name, outcome, output) cases:
    outcome "passed", "failed" or "skipped"."""
    entries = []
    for name, outcome, output in cases:
        status, inner = {"passed": ("run", ""),
                         "failed": ("fail", '<failure message="Failed"/>'),
                         "skipped": ("notrun", '<skipped message="SKIP_RETURN_CODE=77"/>')}[outcome]
        entries.append(f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">'
                       f"{inner}<system-out>{output}</system-out></testcase>")
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Linux-c++">\n'
            + "\n".join(entries) + "\n</testsuite>\n")


class Verdict(unittest.TestCase):
    """tools/verdict reads what tools/test-all left in its results folder:
    BUILD.xml where a build ran its tests, BUILD.skipped where it was left
    out, and the builds whose workflow failed in failed-workflows."""

    def verdict(self, builds, failed_workflows=()):
        """Runs the verdict on `builds`, each (name, cases) with cases for
        junit(), None for a build that never got to its tests, or a string:
        why the build was left out."""
        with tempfile.TemporaryDirectory() as folder:
            for name, results in builds:
                if isinstance(results, str):
                    write(os.path.join(folder, name + ".skipped"), results + "\n")
                elif results is not None:
                    write(os.path.join(folder, name + ".xml"), junit(results))
            if failed_workflows:
                write(os.path.join(folder, "failed-workflows"),
                      "".join(name + "\n" for name in failed_workflows))
            return subprocess.run(
                [sys.executable, os.path.join(SOURCE_DIR, "tools", "verdict"), folder,
                 *(name for name, _ in builds)],
                capture_output=True, text=True, timeout=TIMEOUT, check=False)

    def test_verdicts(self):
        passed = [("unit", "passed", ""), ("pipe", "passed", "")]
        cases = [
            # name, builds, failed workflows, exit status, lines of the verdict
            ("all passed", [("dev", passed), ("asan", passed[:1])], (), 0,
             ["dev   2 passed, 0 failed, 0 skipped", "asan  1 passed, 0 failed, 0 skipped",
              "3 passed, 0 failed, 0 skipped"]),
            ("a test skipped, with its reason", [("dev", passed + [
                ("lint", "skipped", "test_x (Lint.test_x) ... skipped 'lintian not found'")])],
             (), 0,
             ["dev  2 passed, 0 failed, 1 skipped", "Skipped:", "  dev/lint: lintian not found",
              "2 passed, 0 failed, 1 skipped"]),
            ("a build left out", [("dev", passed), ("windows", "no MinGW")], (), 0,
             ["windows  skipped: no MinGW", "Skipped:", "  windows: the whole build: no MinGW",
              "2 passed, 0 failed, 1 skipped"]),
            ("a test failed", [("dev", passed + [("terminal", "failed", "")])], ("dev",), 1,
             ["dev  2 passed, 1 failed, 0 skipped: FAILED terminal",
              "2 passed, 1 failed, 0 skipped"]),
            ("a build that did not get as far as its tests", [("dev", passed), ("asan", None)],
             ("asan",), 1,
             ["asan  FAILED before its tests (configure or build)",
              "2 passed, 0 failed, 0 skipped"]),
            # Every test that ran passed, but the workflow failed all the
            # same: ctest itself, for instance, where a test was not run.
            ("a workflow that failed after its tests", [("dev", passed)], ("dev",), 1,
             ["dev  2 passed, 0 failed, 0 skipped: the workflow failed",
              "2 passed, 0 failed, 0 skipped"]),
        ]
        for name, builds, failed_workflows, status, lines in cases:
            with self.subTest(name):
                result = self.verdict(builds, failed_workflows)
                self.assertEqual(result.stderr, "")
                shown = result.stdout.splitlines()
                self.assertEqual(shown[:2], ["", "Verdict"], result.stdout)
                for line in lines:
                    self.assertIn(line, shown, result.stdout)
                self.assertEqual(shown[-1], lines[-1], "the totals come last")
                self.assertEqual(result.returncode, status, result.stdout)


# Stand-ins for tools/release: a cmake whose workflow of each package preset
# notes the umask it was run with and makes a small file where the package
# would be, and a git that finds a clean work tree.
FAKE_CMAKE = textwrap.dedent("""\
    #!/bin/sh
    # cmake --workflow --preset PRESET
    preset=$3
    umask >>umask.log
    case $preset in
        deb*) file=$preset.deb ;;
        tarball*) file=$preset.tar.gz ;;
        *) file=$preset.zip ;;
    esac
    mkdir -p "build/$preset"
    echo "$preset" >"build/$preset/$file"
    """)
FAKE_GIT = textwrap.dedent("""\
    #!/bin/sh
    # git status prints nothing (no changes); git rev-parse a commit.
    [ "$1" = rev-parse ] && echo 0123456
    exit 0
    """)
RELEASE_FILES = ["deb.deb", "deb-arm64.deb", "tarball.tar.gz", "tarball-arm64.tar.gz",
                 "windows-zip.zip", "SHA256SUMS"]


class Release(unittest.TestCase):
    def test_made_with_umask_022_whatever_the_callers(self):
        # CPack writes the .deb's outer archive with the modes that the
        # umask leaves, so the release makes everything with Debian's 022.
        # The caller here keeps every file to itself.
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "tools"))
            shutil.copy(os.path.join(SOURCE_DIR, "tools", "release"),
                        os.path.join(work, "tools", "release"))
            write(os.path.join(work, "bin", "cmake"), FAKE_CMAKE, 0o755)
            write(os.path.join(work, "bin", "git"), FAKE_GIT, 0o755)
            env = dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"])
            result = subprocess.run(["sh", os.path.join(work, "tools", "release")], env=env,
                                    umask=0o077, capture_output=True, text=True, timeout=TIMEOUT,
                                    check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(os.path.join(work, "umask.log")) as log:
                self.assertEqual(log.read().split(), ["0022"] * 5)
            out = os.path.join(work, "build", "release-packages")
            self.assertEqual(sorted(os.listdir(out)), sorted(RELEASE_FILES))
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o755)
            for name in RELEASE_FILES:
                with self.subTest(name):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode),
                                     0o644)
            with open(os.path.join(out, "SHA256SUMS")) as sums:
                self.assertEqual(sorted(line.split()[1] for line in sums),
                                 sorted(RELEASE_FILES[:-1]))


def program_headers(path):
    return subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                          check=True).stdout


class PlainConfigure(unittest.TestCase):
    def test_a_packagers_plain_build_links_dynamically(self):
        # `cmake -S . -B build -DCMAKE_BUILD_TYPE=Release`, as a
        # distribution's packager writes it, gives a dynamic program.
        with tempfile.TemporaryDirectory() as build:
            configured = subprocess.run(
                ["cmake", "-S", SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                capture_output=True, text=True, timeout=TIMEOUT, check=False)
            self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
            with open(os.path.join(build, "CMakeCache.txt")) as cache:
                option = re.search(r"^MATRIX_TRAVERSAL_STATIC:BOOL=(.*)$", cache.read(), re.M)
            self.assertEqual(option.group(1), "OFF", "MATRIX_TRAVERSAL_STATIC")
            built = subprocess.run(["cmake", "--build", build, "--target", "matrix-traversal"],
                                   capture_output=True, text=True, timeout=TIMEOUT, check=False)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            headers = program_headers(os.path.join(build, "matrix-traversal"))
            self.assertTrue("INTERP" in headers, "linked statically")


if __name__ == "__main__":
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
