"""tools/verdict, which reads what tools/test-all left in its results
folder: BUILD.xml where a build ran its tests, BUILD.skipped where it was
left out, the builds whose workflow failed in failed-workflows, and the
record of the run in run.  Its lines on small sets of results; the run it
names; the whole of what it says of a run of every build; its refusal of
what it does not know.

Usage: verdict_test.py SOURCE_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

from harness.compare import check_run, check_same
from harness.tool_run import check_options, left, write

SOURCE_DIR = None
NO_ARM64 = "aarch64-linux-gnu-g++ not found (Debian package g++-aarch64-linux-gnu)"


def junit(cases):
    """A JUnit file as CTest writes it, for (name, outcome, output) cases:
    outcome "passed", "failed" or "skipped"; output what the test printed."""
    entries = []
    for name, outcome, output in cases:
        status, inner = {"passed": ("run", ""),
                         "failed": ("fail", '<failure message="Failed"/>'),
                         "skipped": ("notrun", '<skipped message="SKIP_RETURN_CODE=77"/>')}[outcome]
        entries.append(f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">'
                       f"{inner}<system-out>{escape(output)}</system-out></testcase>")
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Linux-c++">\n'
            + "\n".join(entries) + "\n</testsuite>\n")


def verdict(builds, failed_workflows=(), record=None):
    """Runs the verdict on `builds`, each (name, cases) with cases for
    junit(), None for a build that never got to its tests, or a string: why
    the build was left out; `record`, where given, is the record of the run
    as tools/test-all writes it."""
    with tempfile.TemporaryDirectory() as folder:
        if record is not None:
            write(os.path.join(folder, "run"), record)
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
            capture_output=True, text=True, timeout=left(), check=False)


# What unittest prints of two failed cases, one of them in a sub-test, and
# an error; Python before 3.11 names the class alone.
UNITTEST_FAILURES = """test_a (__main__.Race.test_a) ... FAIL
======================================================================
FAIL: test_a (__main__.Race.test_a) (shell='zsh')
----------------------------------------------------------------------
AssertionError: a prompt after fg: got 'suspended (tty output)'
======================================================================
FAIL: test_a (__main__.Race.test_a) (shell='zsh')
======================================================================
ERROR: test_b (__main__.Keys)
----------------------------------------------------------------------
FAILED (failures=2, errors=1)
"""


class Lines(unittest.TestCase):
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
             ["dev  2 passed, 1 failed, 0 skipped: FAILED terminal", "Failed:",
              "  dev/terminal: see its output",
              "      again: cmake --build --preset dev && ctest --preset dev -R '^terminal$' "
              "--output-on-failure",
              "2 passed, 1 failed, 0 skipped"]),
            ("unittest cases failed", [("asan", [("real_shells_zsh", "failed",
                                                  UNITTEST_FAILURES)])], ("asan",), 1,
             ["asan  0 passed, 1 failed, 0 skipped: FAILED real_shells_zsh", "Failed:",
              "  asan/real_shells_zsh: Race.test_a (shell='zsh'), Keys.test_b",
              "      again: cmake --build --preset asan && ctest --preset asan "
              "-R '^real_shells_zsh$' --output-on-failure",
              "0 passed, 1 failed, 0 skipped"]),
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
                result = verdict(builds, failed_workflows)
                self.assertEqual(result.stderr, "")
                shown = result.stdout.splitlines()
                self.assertEqual(shown[:1], [""], result.stdout)
                self.assertTrue(shown[1:2] and shown[1].startswith("Verdict of "), result.stdout)
                # Each line, in its order, among the verdict's.
                at = 0
                for line in lines:
                    self.assertIn(line, shown[at:], result.stdout)
                    at = shown.index(line, at) + 1
                self.assertEqual(shown[-1], lines[-1], "the totals come last")
                self.assertEqual(result.returncode, status, result.stdout)


# Why the tests that every machine skips do not run, as they say it.
STATIC = "the program is linked statically, and no library can be preloaded into it"


class WholeVerdict(unittest.TestCase):
    def test_a_run_with_a_failure_and_skips(self):
        # Every section, in its order, and the builds' lines aligned: a run
        # without lintian and the arm64 tools, in which one test failed.
        dev = [("unit_tests", "passed", ""), ("pipe", "passed", ""), ("terminal", "passed", ""),
               # unittest's way of saying why, and CMake's stand-in's.
               ("package_deb_lintian", "skipped",
                "test_no_error_and_no_warning (__main__.DebianLintian) ... "
                "skipped 'lintian not found (Debian package lintian)'\n\nOK (skipped=1)\n"),
               ("package_deb_apt_install", "skipped",
                "skipped: installs into the system: runs only as root with CI set\n")]
        asan = [("unit_tests", "passed", ""), ("terminal", "failed", UNITTEST_FAILURES)]
        release = [("unit_tests", "passed", "")] + [
            (name, "skipped", f"skipped: {STATIC}\n")
            for name in ("key_mode", "console_check", "paused_calls")]
        one = [("unit_tests", "passed", "")]
        builds = [("dev", dev), ("asan", asan), ("clang", one), ("fuzz", one),
                  ("release-tests", release), ("windows", one), ("arm64", NO_ARM64)]
        expected = f"""
Verdict of tools/test-all at commit 0123456, run 2027-01-03 07:16:02 to 07:23:40 UTC
dev            3 passed, 0 failed, 2 skipped
asan           1 passed, 1 failed, 0 skipped: FAILED terminal
clang          1 passed, 0 failed, 0 skipped
fuzz           1 passed, 0 failed, 0 skipped
release-tests  1 passed, 0 failed, 3 skipped
windows        1 passed, 0 failed, 0 skipped
arm64          skipped: {NO_ARM64}
Failed:
  asan/terminal: Race.test_a (shell='zsh'), Keys.test_b
      again: cmake --build --preset asan && ctest --preset asan -R '^terminal$' --output-on-failure
Skipped:
  dev/package_deb_lintian: lintian not found (Debian package lintian)
  dev/package_deb_apt_install: installs into the system: runs only as root with CI set
  release-tests/key_mode: {STATIC}
  release-tests/console_check: {STATIC}
  release-tests/paused_calls: {STATIC}
  arm64: the whole build: {NO_ARM64}
8 passed, 1 failed, 6 skipped
"""
        record = ("command: tools/test-all\ncommit: 0123456\nstarted: 2027-01-03 07:16:02 UTC\n"
                  "ended: 2027-01-03 07:23:40 UTC\n")
        check_run(self, verdict(builds, failed_workflows=("asan",), record=record), "this test",
                  stdout=expected, stderr="", status=1, came_from="tools/verdict wrote")


class WhichRun(unittest.TestCase):
    def test_names_the_run_it_reports(self):
        started = "started: 2027-01-03 23:56:02 UTC\n"
        cases = [
            # name, the record of the run (None: none), the verdict's first line
            ("a run within a day", "command: tools/test-all\ncommit: 0123456\n" + started
             + "ended: 2027-01-03 23:59:40 UTC\n",
             "Verdict of tools/test-all at commit 0123456, run 2027-01-03 23:56:02 to 23:59:40 UTC"),
            ("a run past midnight", "command: tools/test-all\ncommit: 0123456\n" + started
             + "ended: 2027-01-04 00:03:40 UTC\n",
             "Verdict of tools/test-all at commit 0123456, run 2027-01-03 23:56:02 UTC to "
             "2027-01-04 00:03:40 UTC"),
            ("a run not yet ended, of changes not committed",
             "command: tools/test-all\ncommit: 0123456 with changes not committed\n" + started,
             "Verdict of tools/test-all at commit 0123456 with changes not committed, started "
             "2027-01-03 23:56:02 UTC, not ended"),
            ("a run outside a git clone", "command: tools/test-all\n" + started
             + "ended: 2027-01-03 23:59:40 UTC\n",
             "Verdict of tools/test-all, run 2027-01-03 23:56:02 to 23:59:40 UTC"),
            ("results without a record", None,
             "Verdict of the results in {folder}: no record of the run that wrote them"),
        ]
        for name, record, line in cases:
            with self.subTest(name):
                result = verdict([("dev", [("unit", "passed", "")])], record=record)
                came = result.stdout.splitlines()[1:2]
                check_same(self, "this test",
                           ("the first line", [line.format(folder=result.args[2])], came),
                           came_from="tools/verdict wrote")


class Options(unittest.TestCase):
    def test_help_and_refusals(self):
        check_options(self, SOURCE_DIR, "verdict", [["--bogus", "folder", "dev"], [], ["folder"]])

    def test_what_is_wrong_in_one_line(self):
        def run_verdict(*args):
            return subprocess.run(
                [sys.executable, os.path.join(SOURCE_DIR, "tools", "verdict"), *args],
                capture_output=True, text=True, timeout=left(), check=False)

        usage = run_verdict("--help").stdout.splitlines()
        with tempfile.TemporaryDirectory() as folder:
            write(os.path.join(folder, "dev.xml"), junit([("unit", "passed", "")]))
            # A build that failed before its tests has no results, but is named.
            write(os.path.join(folder, "failed-workflows"), "asan\n")
            missing = os.path.join(folder, "missing")
            cases = [
                # arguments, the line that says what is wrong, whether the
                # usage follows it (not where the arguments are well formed)
                (["--bogus"], "verdict: unknown option: --bogus", True),
                (["--bogus", folder, "dev"], "verdict: unknown option: --bogus", True),
                ([folder, "dev", "-x"], "verdict: unknown option: -x", True),
                ([folder, "-h", "--bogus"], "verdict: unknown option: --bogus", True),
                ([], "verdict: no RESULTS_FOLDER and no BUILD given", True),
                ([folder], f"verdict: no BUILD given after {folder}", True),
                ([missing, "dev"], f"verdict: no results in {missing} for dev", False),
                ([missing, "dev", "asan"], f"verdict: no results in {missing} for dev, asan",
                 False),
                ([folder, "dev", "nosuchbuild", "asan"],
                 f"verdict: no results in {folder} for nosuchbuild", False),
                # After --, a word that begins with - is a build.
                ([folder, "--", "-x"], f"verdict: no results in {folder} for -x", False),
            ]
            for args, line, with_usage in cases:
                with self.subTest(args=args):
                    result = run_verdict(*args)
                    check_same(self, "this test", ("exit status", 2, result.returncode),
                               ("standard output", "", result.stdout),
                               ("standard error", "".join(
                                   text + "\n" for text in [line] + (usage if with_usage else [])),
                                result.stderr), came_from="tools/verdict wrote")


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
