"""tools/install-deps with stand-ins for apt-get, apt-cache, apt-config,
dpkg, dpkg-query, id and sleep: what it installs and says, its wait for
apt's locks where another process holds them, and its refusal of what it
does not know.  Nothing is ever installed.

Usage: install_deps_test.py SOURCE_DIR
"""

import fcntl
import os
import sys
import unittest

from harness.compare import check_same
from harness.tool_run import ToolTree, check_options

SOURCE_DIR = None

# The machine's packages as dpkg-query shows them: every one installed but
# those in $MISSING.  apt-cache knows every package but those in
# $NOT_IN_SOURCES; dpkg has arm64 added already.  A root user.  apt keeps
# its locks in the stand-ins' folder (lists/lock, dpkg/lock-frontend),
# which no process holds unless the test does.  apt-get succeeds, but an
# install links $TAKEN_BY_INSTALL to the lock, as if another process took
# it, and fails as apt-get does when the lock stays held.  sleep returns at
# once, and removes $FREED_BY_SLEEP, as if the lock's holder let it go.
STAND_INS = {
    "id": "echo 0",
    "dpkg-query": 'case " $MISSING " in *" $3 "*) exit 1 ;; esac\nprintf "install ok installed"',
    "apt-cache": 'case " $NOT_IN_SOURCES " in *" $2 "*) exit 100 ;; esac',
    "apt-config": """folder=$(dirname "$STAND_IN_LOG")
shift
while [ "$#" -ge 2 ]; do
    case $2 in
    Dir::State::Lists/d) echo "$1='$folder/lists/'" ;;
    Dir::State::status/f) echo "$1='$folder/dpkg/status'" ;;
    esac
    shift 2
done""",
    "apt-get": """case " $* " in *" install "*)
    if [ -n "${TAKEN_BY_INSTALL:-}" ]; then
        ln -s "$HELD" "$TAKEN_BY_INSTALL"
        echo "E: Could not get lock $TAKEN_BY_INSTALL" >&2
        exit 100
    fi ;;
esac""",
    "dpkg": '[ "$1" = --print-foreign-architectures ] && echo arm64\nexit 0',
    "clang++": "echo 14.0.6",
    "sleep": '[ -z "${FREED_BY_SLEEP:-}" ] || rm -f "$FREED_BY_SLEEP"',
}
NOTHING_MISSING = "install-deps: nothing was missing"
# apt-get install waits as long for dpkg's lock.
WAIT_OPTION = "-o DPkg::Lock::Timeout=300"


class Options(unittest.TestCase):
    def test_help_and_refusals(self):
        check_options(self, SOURCE_DIR, "install-deps",
                      [["--bogus"], ["--progam"], ["program"], ["--program", "--bench"]])


    def test_a_lock_wait_that_is_no_number(self):
        tree = ToolTree(SOURCE_DIR, STAND_INS)
        self.addCleanup(tree.close)
        result = tree.run("install-deps", env={"INSTALL_DEPS_LOCK_WAIT": "5m"})
        usage = tree.run("install-deps", "--help").stdout
        check_same(self, "this test", ("exit status", 2, result.returncode),
                   ("standard error", "install-deps: INSTALL_DEPS_LOCK_WAIT is a number of "
                    "seconds, not 5m\n" + usage, result.stderr),
                   ("the calls", [], tree.calls()), came_from="tools/install-deps")


class WhatItInstalls(unittest.TestCase):
    def run_install(self, options, missing="", not_in_sources=""):
        tree = ToolTree(SOURCE_DIR, STAND_INS)
        self.addCleanup(tree.close)
        result = tree.run("install-deps", *options,
                          env={"MISSING": missing, "NOT_IN_SOURCES": not_in_sources})
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        installs = [call for call in tree.calls()
                    if call.startswith("apt-get ") and " install " in call]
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
                check_same(self, "this test", ("the installs", [
                    f"apt-get {WAIT_OPTION} install -y -q {' '.join(installed)}"]
                    if installed else [], installs), came_from="tools/install-deps called")
                self.assertNotIn(NOTHING_MISSING, lines)
                if said:
                    self.assertIn(said, lines)


def condensed(calls):
    """`calls` with each run of one call written once: "CALL (N times)"."""
    runs = []
    for call in calls:
        if runs and runs[-1][0] == call:
            runs[-1][1] += 1
        else:
            runs.append([call, 1])
    return [call if count == 1 else f"{call} ({count} times)" for call, count in runs]


class LockWait(unittest.TestCase):
    """Another process (this test) holds one of apt's locks."""

    def test_waits_for_the_lock_then_gives_up(self):
        with open("/proc/self/comm") as comm:
            holder = f"process {os.getpid()} ({comm.read().strip()})"
        waits = "install-deps: waiting for {holder}, which holds {lock}, 300 s at most"
        gives_up = ("install-deps: {holder} still holds {lock} after 5 s; run tools/install-deps "
                    "again once it is done")
        cases = [
            # name, the lock held (a file in the stand-ins' folder), whether
            # a second's sleep frees it, whether the lock is taken as
            # apt-get installs, INSTALL_DEPS_LOCK_WAIT (None: unset); the
            # calls in their order from the first apt-get call on; the line
            # said, on standard output (0) or standard error (1) with that
            # status.  Where it gives up, it is told to wait 5 s: as many
            # looks as 300 s would take cost minutes on a loaded machine.
            ("the lists' lock, let go", "lists/lock", True, False, None,
             ["sleep 1", "apt-get update -q", f"apt-get {WAIT_OPTION} install -y -q ninja-build"],
             waits, 0),
            ("dpkg's lock, let go", "dpkg/lock-frontend", True, False, None,
             ["apt-get update -q", "sleep 1", f"apt-get {WAIT_OPTION} install -y -q ninja-build"],
             waits, 0),
            ("the lists' lock, held throughout", "lists/lock", False, False, "5",
             ["sleep 1 (5 times)"], gives_up, 1),
            ("dpkg's lock, held throughout", "dpkg/lock-frontend", False, False, "5",
             ["apt-get update -q", "sleep 1 (5 times)"], gives_up, 1),
            ("dpkg's lock, taken as apt-get installs", "dpkg/lock-frontend", False, True, "5",
             ["apt-get update -q", "apt-get -o DPkg::Lock::Timeout=5 install -y -q ninja-build"],
             gives_up, 1),
        ]
        for name, lock, freed, taken, wait, calls, line, status in cases:
            with self.subTest(name):
                tree = ToolTree(SOURCE_DIR, STAND_INS)
                self.addCleanup(tree.close)
                path = os.path.join(tree.folder, lock)
                held = os.path.join(tree.folder, "held")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(held, "w") as f:
                    fcntl.lockf(f, fcntl.LOCK_EX)
                    if not taken:
                        os.link(held, path)
                    env = {"MISSING": "ninja-build", "HELD": held}
                    if freed:
                        env["FREED_BY_SLEEP"] = path
                    if taken:
                        env["TAKEN_BY_INSTALL"] = path
                    if wait:
                        env["INSTALL_DEPS_LOCK_WAIT"] = wait
                    result = tree.run("install-deps", "--program", env=env)
                said = line.format(holder=holder, lock=path)
                came = condensed(call for call in tree.calls()
                                 if call.split()[0] in ("apt-get", "sleep"))
                # Where it gives up, the line is its last; where it waits,
                # one of its lines.
                lines = (result.stderr if status else result.stdout).splitlines()
                check_same(self, "this test", ("exit status", status, result.returncode),
                           ("the calls of apt-get and sleep", calls, came),
                           ("the line said", [said], lines[-1:] if status else
                            [text for text in lines if text == said] or lines),
                           came_from="tools/install-deps")


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
