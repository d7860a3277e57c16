"""A terminal that has stopped reading what is written to it (a stalled
link, a frozen emulator): shared by the tests that hold the key wait at a
"Press Enter" that cannot go out."""

import os
import select
import termios


def fill_output(session):
    """Writes to the terminal, beside the program, until its output is full,
    as a terminal that has stopped reading leaves it: nobody reads it (the
    session's `reading` is off), so that a write of the program's blocks
    from here on.  The kernel moves what was written on to the reading side
    a moment later, which would make room again: the output is held
    stopped as well, as by Ctrl-S (which the key mode cannot undo).  Gives
    the descriptor, which polls writable only while there is room."""
    session.reading = False
    # A descriptor of its own: O_NONBLOCK on the one that the program shares
    # would make the program's writes fail instead of block.
    filler = os.open(os.ttyname(session.slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        while True:
            os.write(filler, b"x" * 4096)
    except BlockingIOError:
        pass
    termios.tcflow(filler, termios.TCOOFF)
    return filler


def output_blocked(filler):
    """Whether the terminal that `filler` (see fill_output) writes to still
    has no room: nothing has read its output."""
    return not select.select([], [filler], [], 0)[1]
