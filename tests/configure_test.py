"""A packager's plain configure: on a machine with or without GoogleTest,
the tests want it and say so where it is missing, and a build without the
tests does not look for it; a system other than Linux and Windows is
refused in one line; `cmake -S . -B build -DCMAKE_BUILD_TYPE=Release`
gives a program linked dynamically.

Usage: configure_test.py CMAKE SOURCE_DIR GENERATOR CXX_COMPILER
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from harness.budget import Budget

CMAKE = SOURCE = GENERATOR = COMPILER = None
# Four configures, a build of the program and a look at it share one
# deadline, below the CTest bound (1800 s): a configure takes a few seconds,
# and more than 120 s at nice 19 with twice as many busy loops as cores.
BUDGET = Budget(1740)

# CMAKE_DISABLE_FIND_PACKAGE_GTest makes find_package(GTest) find nothing,
# as on a machine without libgtest-dev.
NO_GOOGLETEST = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
NO_TESTS = "-DBUILD_TESTING=OFF"


def configure(folder, *options):
    return subprocess.run(
        [CMAKE, "-S", SOURCE, "-B", folder, "-G", GENERATOR,
         f"-DCMAKE_CXX_COMPILER={COMPILER}", "-DCMAKE_BUILD_TYPE=Release", *options],
        capture_output=True, text=True, timeout=BUDGET.left(), check=False)


def one_line(text):
    """CMake's message as one line: it wraps long messages."""
    return re.sub(r"\s+", " ", text)


class PackagerConfigure(unittest.TestCase):
    def test_googletest_wanted_only_for_the_tests(self):
        # (name, options, whether it configures, what its error must say)
        cases = [
            ("tests, no GoogleTest", [NO_GOOGLETEST], False,
             ["GoogleTest not found", "Debian package libgtest-dev", NO_TESTS]),
            # A system that no build runs is refused in one line, which says
            # what the key wait needs.
            ("for FreeBSD", [NO_TESTS, "-DCMAKE_SYSTEM_NAME=FreeBSD"], False,
             ["builds for Linux and Windows only", "signalfd", "this is FreeBSD"]),
            ("no tests, no GoogleTest", [NO_TESTS, NO_GOOGLETEST], True, []),
            ("no tests", [NO_TESTS], True, []),
        ]
        for name, options, configures, said in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                result = configure(folder, *options)
                self.assertEqual(result.returncode == 0, configures, result.stderr)
                for words in said:
                    self.assertIn(words, one_line(result.stderr))
                if configures:
                    with open(os.path.join(folder, "CMakeCache.txt")) as cache:
                        # What find_package(GTest) leaves in the cache.
                        looked = [line for line in cache if re.match("(GTest|GTEST)_", line)]
                    self.assertEqual(looked, [], "looked for GoogleTest without the tests")


def program_headers(path):
    return subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                          timeout=BUDGET.left(), check=True).stdout


class PlainConfigure(unittest.TestCase):
    def test_a_packagers_plain_build_links_dynamically(self):
        # As a distribution's packager writes it: no generator, no compiler.
        with tempfile.TemporaryDirectory() as build:
            configured = subprocess.run(
                [CMAKE, "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                capture_output=True, text=True, timeout=BUDGET.left(), check=False)
            self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
            with open(os.path.join(build, "CMakeCache.txt")) as cache:
                option = re.search(r"^MATRIX_TRAVERSAL_STATIC:BOOL=(.*)$", cache.read(), re.M)
            self.assertEqual(option.group(1), "OFF", "MATRIX_TRAVERSAL_STATIC")
            built = subprocess.run([CMAKE, "--build", build, "--target", "matrix-traversal"],
                                   capture_output=True, text=True, timeout=BUDGET.left(),
                                   check=False)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            headers = program_headers(os.path.join(build, "matrix-traversal"))
            self.assertTrue("INTERP" in headers, "linked statically")


if __name__ == "__main__":
    CMAKE, SOURCE, GENERATOR, COMPILER = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
