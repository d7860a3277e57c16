"""The key mode, recorded only once the terminal holds it.  A call that
sets it may fail, interrupted by a signal (EINTR) with nothing changed: a
continue that comes to a job stopped in that call does so.  A preloaded
library (harness/tcsetattr_eintr.c) stops the program in such a call and makes it
fail once continued; the user changes a setting with stty meanwhile, and
that setting is the one put back after the key.

Usage: key_mode_test.py PROGRAM PRELOAD

Exits 77 (skipped), with the reason, where the program is linked
statically: a preloaded library cannot reach its calls.
"""

import termios

from harness.expected import ROWS
from harness.preload import NotedJobCase, program_and_library
from harness.pty_session import run_tests


class InterruptedKeyMode(NotedJobCase):
    def start(self, stop_at):
        """The program in the foreground of the job shell, stopped in its
        `stop_at`-th call that sets the key mode, which fails once it is
        continued."""
        return self.start_job("foreground", "TCSETATTR_STOP_LOG", TCSETATTR_STOP_AT=stop_at)

    def test_setting_changed_while_stopped_goes_back(self):
        # `kill -STOP` lands in the call that sets the key mode; the user
        # changes the erase character with stty at the shell's prompt and
        # brings the job back with `fg`, whose continue makes the call fail
        # with EINTR.  The key mode was not set: the settings the terminal
        # holds then are the user's, and they are what goes back after the
        # key.  The call: the first, before "Press Enter"; or the one after
        # a first stop and `fg`.
        for stop_at, first_stop in ((1, ()), (2, ("kill", "SIGTSTP"))):
            with self.subTest(stop_at=stop_at):
                shell, session = self.start(stop_at)
                for numbers in ROWS:
                    session.type(numbers + "\n")
                if first_stop:
                    session.wait_for_key_wait()
                    shell.tell(*first_stop)
                    shell.expect("stopped", first_stop[1])
                    shell.tell("fg")
                # The stop in the call may come before the shell has seen
                # the job go on.
                shell.expect("stopped", "SIGSTOP", passing=("continued",))
                shell.tell("stty", "erase", "^H")
                shell.expect("stty", "0")
                shell.tell("fg")
                shell.expect("continued")
                session.wait_for_key_wait()
                self.assert_noted("interrupted\n",
                                  "the call that sets the key mode was never stopped")
                session.type("k")
                shell.expect("exited", "0")
                erase = session.settings()[6][termios.VERASE]
                self.assertEqual(erase, b"\x08", "the erase character set with stty while "
                                 "stopped is not the one put back")


if __name__ == "__main__":
    program_and_library()
    run_tests()
