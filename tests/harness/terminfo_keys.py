"""The keys that real terminals send, from the terminfo database as the
machine has it (`infocmp -1 -x`; Debian's ncurses-term holds most of the
types): shared by the tests that hold the key forms against them."""

import concurrent.futures
import shutil
import subprocess
import unittest

# The terminal types people use, and the ones whose keys depart from the
# common forms (rxvt's and Eterm's `$`, the Linux console's `ESC [ [`, SS3
# with parameters in GNOME's, xfce's and konsole's, Meta as ESC in screen's).
TERMINALS = ("xterm", "xterm-256color", "rxvt", "rxvt-unicode", "Eterm", "linux", "screen",
             "tmux-256color", "konsole", "gnome", "xfce", "kitty", "alacritty", "putty",
             "iTerm2.app", "ms-terminal", "vt220")

# Key capabilities that are not the bytes of one key, and why.
NOT_ONE_KEY = {
    "kmous": "only the start of a mouse report: the terminal sends the button and the "
             "position after it, which are not part of the capability",
}

TIMEOUT = 60  # seconds; only a hung infocmp gets anywhere near it

# terminfo's backslash escapes of one character (man 5 terminfo).
SIMPLE_ESCAPES = {"E": 0x1b, "e": 0x1b, "n": 0x0a, "l": 0x0a, "r": 0x0d, "t": 0x09, "b": 0x08,
                  "f": 0x0c, "s": 0x20, "a": 0x07, "^": 0x5e, "\\": 0x5c, ",": 0x2c, ":": 0x3a}


def stored(byte):
    """A byte as the database stores it: a null cannot be in a compiled
    string, so every way of writing one (\\0, \\000, ^@) gives 0x80."""
    return 0x80 if byte == 0 else byte


def decode(text):
    """The bytes of a terminfo string capability as written in a source or
    by infocmp: \\E, ^X, \\ooo, \\0 and the other escapes.  An escape that
    terminfo does not have is an error, not a guess."""
    out = bytearray()
    at = 0
    while at < len(text):
        char = text[at]
        if char == "^" and at + 1 < len(text):
            follower = text[at + 1]
            out.append(0x7f if follower == "?" else stored(ord(follower) & 0x1f))
            at += 2
        elif char == "\\" and at + 1 < len(text):
            follower = text[at + 1]
            octal = text[at + 1:at + 4]
            if len(octal) == 3 and all(c in "01234567" for c in octal):
                out.append(stored(int(octal, 8) & 0xff))
                at += 4
            elif follower == "0":
                out.append(0x80)
                at += 2
            elif follower in SIMPLE_ESCAPES:
                out.append(SIMPLE_ESCAPES[follower])
                at += 2
            else:
                raise ValueError(f"unknown escape \\{follower} in {text!r}")
        else:
            out.extend(char.encode("latin-1"))
            at += 1
    return bytes(out)


def capabilities(source):
    """(name, value) for each string capability in infocmp's one-per-line
    output; numbers, flags and cancelled capabilities are left out."""
    for line in source.splitlines()[1:]:  # the first line names the type
        entry = line.strip()
        if not entry or entry.startswith("#") or not entry.endswith(","):
            continue
        entry = entry[:-1]
        name, equals, value = entry.partition("=")
        if equals:
            yield name, value


def infocmp_missing():
    """Why the database cannot be read, or None."""
    if shutil.which("infocmp") is None:
        return "infocmp not found (Debian package ncurses-bin)"
    return None


def keys_of(terminal):
    """{capability: bytes} for every key capability (a string capability
    whose name begins with k, the extended ones such as kUP5 included) of
    `terminal`, but those of NOT_ONE_KEY; None where the database lacks the
    type."""
    result = subprocess.run(["infocmp", "-1", "-x", terminal], capture_output=True,
                            text=True, encoding="latin-1", timeout=TIMEOUT, check=False)
    if result.returncode != 0:
        return None
    return {name: decode(value) for name, value in capabilities(result.stdout)
            if name.startswith("k") and name not in NOT_ONE_KEY}


def every_key():
    """({key bytes: [where, ...]}, [missing terminal types]): each distinct
    key string of TERMINALS, with the TYPE:CAPABILITY that give it."""
    keys, missing = {}, []
    with concurrent.futures.ThreadPoolExecutor() as pool:
        of_each = list(pool.map(keys_of, TERMINALS))
    for terminal, found in zip(TERMINALS, of_each):
        if found is None:
            missing.append(terminal)
            continue
        for name, key in found.items():
            keys.setdefault(key, []).append(f"{terminal}:{name}")
    return keys, missing


def missing_reason(missing):
    return (f"terminal types not in the terminfo database: {', '.join(missing)} "
            "(Debian package ncurses-term)")


SKIPPED = 77  # CTest's skip


def run_on_every_key(take_keys, reason=None):
    """Reads every key of TERMINALS, gives them to `take_keys(keys,
    missing)` as every_key() has them, and runs the calling script's test
    cases on them.  Returns the script's exit status: 77 (skipped), with
    the reason, where `reason` is given or infocmp is missing, and where
    terminal types were missing or a case skipped itself once the rest
    passed; 1 where a case failed."""
    reason = reason or infocmp_missing()
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    keys, missing = every_key()
    take_keys(keys, missing)
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        return 1
    reasons = [reason for _, reason in result.skipped]
    if missing:
        reasons.append(missing_reason(missing))
    if reasons:
        print(f"skipped: {'; '.join(reasons)}")
        return SKIPPED
    return 0
