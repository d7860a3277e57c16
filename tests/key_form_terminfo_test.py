"""The key forms against the keys of real terminals: every key capability
in the terminfo database of the terminal types in terminfo_keys.TERMINALS
is whole at its last byte and not before.

Usage: key_form_terminfo_test.py PROBE [--emulator CMD]

PROBE is key_form_probe, which says what the key forms make of each start
of a key.  Exits with 77 (skipped) where infocmp or one of the terminal
types is missing, once the others have passed.
"""

import subprocess
import sys
import unittest

from harness.run_program import take_emulator
from harness.terminfo_keys import TERMINALS, capabilities, decode, run_on_every_key

PROBE = []  # the probe, after its emulator if it has one
KEYS, MISSING = {}, []  # every_key(), read once
TIMEOUT = 120  # seconds; only a hung probe gets anywhere near it


def expected_states(key):
    """What the wait must make of each start of `key`: a start that is only
    ESC, or ESC ESC, waits for the short pause of ESC alone, every other
    start for the rest of the key, and the whole key is whole."""
    starts = ["escape_alone" if set(key[:size]) == {0x1b} else "incomplete"
              for size in range(1, len(key))]
    return starts + ["whole"]


def probe(keys):
    """The probe's states for each start of each of `keys`."""
    result = subprocess.run(PROBE, input="".join(key.hex() + "\n" for key in keys),
                            capture_output=True, text=True, timeout=TIMEOUT, check=False)
    if result.returncode != 0:
        raise AssertionError(f"the probe failed ({result.returncode}): {result.stderr}")
    return [line.split() for line in result.stdout.splitlines()]


class Decoding(unittest.TestCase):
    def test_escapes_of_terminfo(self):
        cases = [
            (r"\E[A", b"\x1b[A"), (r"\e[A", b"\x1b[A"), (r"\EO1;2P", b"\x1bO1;2P"),
            ("^?", b"\x7f"), ("^H", b"\x08"), ("^[", b"\x1b"), ("^h", b"\x08"),
            ("^@", b"\x80"), (r"\0", b"\x80"), (r"\000", b"\x80"), (r"\200", b"\x80"),
            (r"\033[1~", b"\x1b[1~"), (r"\377", b"\xff"), (r"\0123", b"\n3"),
            (r"\n\l\r\t\b\f\s\a", b"\n\n\r\t\b\f \x07"),
            (r"\^\\\,\:", b"^\\,:"), (r"a^", b"a^"), ("x", b"x"),
        ]
        for text, key in cases:
            with self.subTest(text):
                self.assertEqual(decode(text), key)

    def test_an_unknown_escape_is_an_error(self):
        with self.assertRaises(ValueError):
            decode(r"\q")

    def test_string_capabilities_of_infocmp_output(self):
        source = ("xterm|some terminal,\n"
                  "\tam,\n\tcols#80,\n\tkf1=\\EOP,\n\tkf2=a\\,b,\n\tkf3@,\n"
                  "#\tcomment,\n\tkUP5=\\E[1;5A,\n")
        self.assertEqual(list(capabilities(source)),
                         [("kf1", r"\EOP"), ("kf2", r"a\,b"), ("kUP5", r"\E[1;5A")])


class TerminfoKeys(unittest.TestCase):
    def test_every_key_is_whole_at_its_last_byte_and_not_before(self):
        keys, missing = KEYS, MISSING
        found = set(TERMINALS) - set(missing)
        # Each type read has its arrow keys: the database was read at all.
        given = {where for wheres in keys.values() for where in wheres}
        for terminal in found:
            self.assertIn(f"{terminal}:kcuu1", given)
        ordered = sorted(keys)
        wrong = [f"{' '.join(keys[key])} = {key!r}: {' '.join(states)}"
                 for key, states in zip(ordered, probe(ordered))
                 if states != expected_states(key)]
        if wrong:
            self.fail(f"{len(wrong)} of {len(keys)} keys misread:\n" + "\n".join(wrong))
        print(f"{len(keys)} distinct keys of {len(found)} terminal types")


def take_keys(keys, missing):
    global KEYS, MISSING
    KEYS, MISSING = keys, missing


def main():
    global PROBE
    PROBE = take_emulator(sys.argv) + [sys.argv.pop(1)]
    return run_on_every_key(take_keys)


if __name__ == "__main__":
    sys.exit(main())
