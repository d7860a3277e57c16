"""Running the project's tools (tools/*) in a folder of their own, with
stand-ins on PATH for the programs they would change the machine with:
what the tests of the tools share.  A stand-in notes each call in a log and
does only what the test tells it."""

import os
import shutil
import subprocess
import tempfile

from .budget import Budget

# The whole test's own deadline, shared by every run of a tool in it, below
# the test's CTest bound (300 s).  The tests take a few seconds, a minute at
# most under load.
BUDGET = Budget(240)


def left():
    """The seconds left of BUDGET, as the timeout of the next run."""
    return BUDGET.left()


# A stand-in NAME: notes "NAME ARGS..." in $STAND_IN_LOG, then runs the
# shell code the test gave it (or nothing).
STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >>"$STAND_IN_LOG"
{body}
"""

# Every program through which a tool could install, build or change the
# work tree.  A test of a refusal puts them all on PATH: none may be called.
CHANGERS = ("apt-get", "apt-cache", "dpkg", "dpkg-query", "cmake", "ctest", "git", "sudo")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class ToolTree:
    """A copy of the tools in a temporary folder, as a clone holds them,
    with a folder of stand-ins before the rest of PATH."""

    def __init__(self, source_dir, stand_ins):
        """`stand_ins`: {NAME: shell code} for each program to stand in for."""
        self.folder = tempfile.mkdtemp(prefix="tool-test-")
        self.root = os.path.join(self.folder, "clone")
        shutil.copytree(os.path.join(source_dir, "tools"), os.path.join(self.root, "tools"))
        self.bin = os.path.join(self.folder, "bin")
        self.log = os.path.join(self.folder, "calls.log")
        os.mkdir(self.bin)
        for name, body in stand_ins.items():
            write(os.path.join(self.bin, name), STAND_IN.format(body=body), 0o755)

    def close(self):
        shutil.rmtree(self.folder)

    def run(self, tool, *args, env=None, **options):
        """Runs tools/TOOL with ARGS from the copy, its standard input
        /dev/null."""
        environment = dict(os.environ, **(env or {}))
        environment.update(PATH=self.bin + os.pathsep + os.environ["PATH"],
                           STAND_IN_LOG=self.log)
        return subprocess.run([os.path.join(self.root, "tools", tool), *args], env=environment,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=left(), check=False, **options)

    def calls(self):
        """The stand-ins' calls so far, one "NAME ARGS" a line."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            return log.read().splitlines()

    def files(self):
        """Every path in the copy's tree but the tools themselves."""
        found = []
        for top, folders, names in os.walk(self.root):
            folders[:] = [name for name in folders if os.path.join(top, name) != self.tools()]
            found += [os.path.relpath(os.path.join(top, name), self.root) for name in names]
        return sorted(found)

    def tools(self):
        return os.path.join(self.root, "tools")


def check_options(test, source_dir, tool, refused):
    """The options every tool takes: -h and --help alike print its usage on
    standard output, status 0; each of `refused`, argument lists that it
    does not know, gets that usage on standard error, status 2, before
    anything is done: no stand-in called, no file made."""
    tree = ToolTree(source_dir, dict.fromkeys(CHANGERS, "exit 1"))
    test.addCleanup(tree.close)
    shown = tree.run(tool, "--help")
    test.assertEqual((shown.returncode, shown.stderr), (0, ""), f"{tool} --help")
    usage = shown.stdout.splitlines()
    test.assertTrue(usage and usage[0].lower().startswith("usage: tools/" + tool),
                    f"{tool} --help: the usage first, not {shown.stdout[:80]!r}")
    short = tree.run(tool, "-h")
    test.assertEqual((short.returncode, short.stdout, short.stderr), (0, shown.stdout, ""),
                     f"{tool} -h: expected: what --help gives; came: status {short.returncode}, "
                     f"{(short.stdout or short.stderr)[:80]!r}")
    for args in refused:
        with test.subTest(tool=tool, args=args):
            result = tree.run(tool, *args)
            test.assertEqual(result.returncode, 2, f"{tool} {' '.join(args)}: status")
            test.assertEqual(result.stdout, "", f"{tool} {' '.join(args)}: standard output")
            test.assertIn(usage[0], result.stderr.splitlines(),
                          f"{tool} {' '.join(args)}: the usage on standard error")
            test.assertEqual(tree.calls()[:1], [], f"{tool} {' '.join(args)}: called a stand-in")
            test.assertEqual(tree.files(), [], f"{tool} {' '.join(args)}: made files")
