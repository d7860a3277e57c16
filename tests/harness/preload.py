"""Tests that preload a library of faults into the program (LD_PRELOAD):
the command line they take, and the program's command with the library in."""

import os
import struct
import sys

PT_INTERP = 3  # the program header that names the dynamic loader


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
    program = os.path.abspath(sys.argv.pop(1))
    library = os.path.abspath(sys.argv.pop(1))
    if not dynamically_linked(program):
        print("skipped: the program is linked statically, and no library can be preloaded "
              "into it")
        sys.exit(77)
    return program, library


def preloaded(program, library, **variables):
    """The command that runs `program` with `library` preloaded and the
    environment `variables` set.  AddressSanitizer's runtime would refuse a
    library loaded before it, but for this word."""
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return (["env", f"LD_PRELOAD={library}", f"ASAN_OPTIONS={asan}"]
            + [f"{name}={value}" for name, value in variables.items()] + [program])
