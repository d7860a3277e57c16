"""tools/test-all's refusal of what it does not know, with stand-ins for
cmake and the rest: a typo never starts the whole run.

Usage: test_all_test.py SOURCE_DIR
"""

import sys
import unittest

from harness.tool_run import check_options

SOURCE_DIR = None


class Options(unittest.TestCase):
    def test_help_and_refusals(self):
        check_options(self, SOURCE_DIR, "test-all", [["--bogus"], ["dev"], ["--help", "dev"]])


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
