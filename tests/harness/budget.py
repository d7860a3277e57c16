"""A test's own deadline, shared by its steps: each step gets what is left
of it, so that the steps' deadlines sum to no more than the whole, which is
kept below the test's CTest bound.  A step that runs it out says so itself
(subprocess.TimeoutExpired) rather than being ended by CTest."""

import time


class Budget:
    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def left(self):
        """The seconds left, as the timeout of the next step."""
        return max(self.end - time.monotonic(), 0.1)
