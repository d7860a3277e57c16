"""The program in a locale that writes and reads numbers its own way, and
has messages of its own: what the program writes stays that of the "C"
locale, byte for byte.  The locale is built
for the test with localedef into a folder of its own (LOCPATH), so that it
needs no locale installed on the machine.

Usage: locale_test.py PROGRAM [--emulator CMD]

Exits with 77 (skipped) where no such locale can be built.
"""

import argparse
import errno
import os
import shutil
import subprocess
import sys
import tempfile
from contextlib import nullcontext

from harness.compare import difference
from harness.expected import WORKED_EXAMPLE, not_an_integer, output, output_error
from harness.budget import Budget
from harness.run_program import take_emulator

LOCALE = "de_DE.UTF-8"  # writes 2147483647 as 2.147.483.647
SKIPPED = 77
# The locale's build, the look at it and the program's three runs share
# one deadline, below the CTest bound (660 s): localedef took more than
# 120 s at nice 19 with twice as many busy loops as cores.
BUDGET = Budget(600)


def build_locale(folder):
    """Builds the locale into `folder`; returns why it could not, or None."""
    if shutil.which("localedef") is None:
        return "localedef not found (Debian package libc-bin)"
    built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                            os.path.join(folder, LOCALE)],
                           capture_output=True, text=True, timeout=BUDGET.left(), check=False)
    # localedef warns, and exits 1, about things that do not matter here.
    if not os.path.isdir(os.path.join(folder, LOCALE)):
        return f"localedef could not build {LOCALE} (Debian package locales): {built.stderr}"
    return None


def grouped_in(environment):
    """2147483647 as the C library writes it in the locale of `environment`."""
    script = ("import locale; locale.setlocale(locale.LC_ALL, ''); "
              "print(locale.format_string('%d', 2147483647, grouping=True))")
    return subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True,
                          text=True, timeout=BUDGET.left(), check=True).stdout.strip()


def cases():
    """Name, input, file for standard output (None: a pipe), and what the
    "C" locale gives: standard output, standard error, exit status."""
    big = [1000000] * 19 + [-1234567]
    return [
        ("numbers of seven digits", " ".join(map(str, big)) + "\n", None, output(big), "", 0),
        ("a number with a thousands separator", "1.000 2 3\n", None, output([1]),
         not_an_integer(1, 2, '".000"'), 1),
        ("the reason for a failed write", WORKED_EXAMPLE, "/dev/full", "",
         output_error(os.strerror(errno.ENOSPC)), 1),
    ]


def main():
    emulator = take_emulator(sys.argv)
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        why_not = build_locale(folder)
        if why_not:
            print(f"skipped: {why_not}")
            return SKIPPED
        environment = dict(os.environ, LOCPATH=folder, LC_ALL=LOCALE, LANG=LOCALE,
                           LC_NUMERIC=LOCALE)
        grouped = grouped_in(environment)
        if grouped != "2.147.483.647":
            print(f"skipped: {LOCALE} writes 2147483647 as {grouped!r}, the test needs a locale "
                  "that groups digits")
            return SKIPPED
        failures = []
        for name, given, sink, *wanted in cases():
            with open(sink, "wb") if sink else nullcontext(subprocess.PIPE) as stdout:
                result = subprocess.run(emulator + [args.program], env=environment,
                                        input=given.encode(), stdout=stdout,
                                        stderr=subprocess.PIPE, start_new_session=True,
                                        timeout=BUDGET.left(), check=False)
            found = ((result.stdout or b"").decode().replace("\r\n", "\n"),
                     result.stderr.decode().replace("\r\n", "\n"), result.returncode)
            for what, expected, came in zip(("standard output", "standard error", "exit status"),
                                            wanted, found):
                shown = difference(what, expected, came,
                                   "as in C, the model in tests/harness/expected.py",
                                   f"the program wrote in {LOCALE}")
                if shown:
                    failures.append(f"{name}: {shown}")
        for failure in failures:
            print(f"in {LOCALE}: {failure}")
        if not failures:
            print(f"in {LOCALE}, which writes 2147483647 as {grouped}: the same bytes as in C")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
