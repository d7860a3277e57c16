"""Tests that preload a library of faults into the program (LD_PRELOAD):
the command line they take, the program's command with the library in, and
the job that a library's note (preload_note.h) is read back from."""

import os
import shutil
import struct
import sys
import tempfile

from .pty_session import JobShell, SeenThroughProc

PT_INTERP = 3  # the program header that names the dynamic loader

# The program and the library, once program_and_library() has taken them.
PROGRAM = None
LIBRARY = None


def dynamically_linked(path):
    """Whether the ELF file `path` is loaded by a dynamic loader, which
    alone reads LD_PRELOAD."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        return False
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:  # 64-bit
        (offset,) = struct.unpack_from(order + "Q", data, 0x20)
        size, count = struct.unpack_from(order + "HH", data, 0x36)
    else:
        (offset,) = struct.unpack_from(order + "I", data, 0x1C)
        size, count = struct.unpack_from(order + "HH", data, 0x2A)
    return any(struct.unpack_from(order + "I", data, offset + size * n)[0] == PT_INTERP
               for n in range(count))


def program_and_library():
    """PROGRAM and PRELOAD, the script's two arguments, taken off its
    command line.  Exits 77 (skipped), with the reason, where the program
    is linked statically: a preloaded library cannot reach its calls."""
    global PROGRAM, LIBRARY
    program = os.path.abspath(sys.argv.pop(1))
    library = os.path.abspath(sys.argv.pop(1))
    if not dynamically_linked(program):
        print("skipped: the program is linked statically, and no library can be preloaded "
              "into it")
        sys.exit(77)
    PROGRAM, LIBRARY = program, library
    return program, library


def preloaded(program, library, **variables):
    """The command that runs `program` with `library` preloaded and the
    environment `variables` set.  AddressSanitizer's runtime would refuse a
    library loaded before it, but for this word."""
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return (["env", f"LD_PRELOAD={library}", f"ASAN_OPTIONS={asan}"]
            + [f"{name}={value}" for name, value in variables.items()] + [program])


class NotedJobCase(SeenThroughProc):
    """Cases that run the program, with the library preloaded, as a job of
    the job shell, and read back the note that the library leaves once it
    has played its fault: a run that it changed, told from one that never
    loaded it."""

    def start_job(self, where, note_variable, stdin=None, **variables):
        """The job, started `where`, its library told by `note_variable` to
        leave its note in a file of this case's, with the other `variables`
        set; gives the job shell and its session."""
        folder = tempfile.mkdtemp(prefix="matrix-traversal-note-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.note_file = os.path.join(folder, "note")
        shell = JobShell(preloaded(PROGRAM, LIBRARY, **{note_variable: self.note_file},
                                   **variables), where, stdin=stdin)
        self.addCleanup(shell.close)
        return shell, shell.session

    def assert_noted(self, note, unplayed):
        """Fails, saying `unplayed`, where the library's note is not `note`."""
        try:
            with open(self.note_file, encoding="ascii") as f:
                left = f.read()
        except FileNotFoundError:
            left = ""
        self.assertEqual(left, note, unplayed)
