"""Whether standard output is the console, asked while the job is moved
between the background and the foreground.  A preloaded library
(harness/tcgetpgrp_stop.c) stops the program right after its first look at
a terminal's foreground process group, as a `kill -STOP` may; `fg` then
brings it to the foreground before it looks again.  Standard output is the
controlling terminal all along, and the program must wait for its key.

Usage: console_check_test.py PROGRAM PRELOAD

Exits 77 (skipped), with the reason, where the program is linked
statically: a preloaded library cannot reach its calls.
"""

import os

from harness.preload import NotedJobCase, program_and_library
from harness.pty_session import run_tests
from harness.run_program import rows_in_a_file


class ConsoleCheckedAcrossAStop(NotedJobCase):
    def test_waits_where_stopped_and_brought_to_the_foreground_during_the_check(self):
        with rows_in_a_file() as rows:
            shell, session = self.start_job("background", "TCGETPGRP_STOP_LOG", stdin=rows)
        shell.expect("stopped", "SIGSTOP")
        shell.tell("fg")
        shell.expect("continued")
        ended = []

        def gone_without_a_key():
            if not ended:
                try:
                    shell.heard += os.read(shell.reports, 4096)
                except BlockingIOError:
                    pass
                if b"exited" in shell.heard or b"killed" in shell.heard:
                    ended.append(shell.heard.decode().strip())
            return ended and f"ended without a key: {ended[0]!r}"

        session.watch(session.in_key_wait, gone_without_a_key,
                      "waited for a key in the foreground")
        self.assert_noted("stopped\n", "the first tcgetpgrp was never stopped")
        session.type("k")
        shell.expect("exited", "0")


if __name__ == "__main__":
    program_and_library()
    run_tests()
