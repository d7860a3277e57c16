"""The program as a pipe or a script meets it: standard input from a pipe,
standard output and standard error captured, no controlling terminal.

Usage: pipe_test.py PROGRAM [--emulator CMD] [--crlf]

--emulator runs the program under an emulator (a cross build's), and --crlf
expects each line end written as CR LF, as a Windows build writes them.
"""

import argparse
import errno
import os
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness.compare import check_run, check_same
from harness.expected import (CLOSING_PROMPT, ONE_TO_TWENTY, OUT_OF_RANGE, PROMPTS, ROWS,
                              WORKED_EXAMPLE, error_line, not_an_integer, output, output_error,
                              prompt, table)
from harness.pty_session import Session, in_key_mode
from harness.run_program import take_emulator

PROGRAM = []
CRLF = False
TIMEOUT = 30  # seconds; only a hung program gets anywhere near it
# Where the expected side of most comparisons comes from.
MODEL = "the model, tests/harness/expected.py"
README = "README.md's first text block"

def as_written(text):
    return text.replace("\n", "\r\n") if CRLF else text


def source_text(path):
    """A file of the source tree, by its path from the top."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", path)) as f:
        return f.read()


def text_block(path, after):
    """The first ```text block of the document at `path` after the text `after`."""
    return source_text(path).split(after, 1)[1].split("```text\n", 1)[1].split("```", 1)[0]


# Who made the other side of a comparison with a run at a terminal.
AT_A_TERMINAL = "the program wrote, each row echoed after its prompt"


def shown_at_a_terminal(given, typed_rows):
    """What a terminal shows of a run on `given` after `$ matrix-traversal`:
    what the program writes, its error line included, with each of
    `typed_rows` echoed after its prompt as it was typed."""
    shown = run(given.encode(), stderr=subprocess.STDOUT).stdout.decode().replace("\r\n", "\n")
    for row, numbers in enumerate(typed_rows, 1):
        shown = shown.replace(prompt(row), prompt(row) + numbers + "\n")
    return "$ matrix-traversal\n" + shown + "\n"


# What the first run that outlived TIMEOUT was given, or None.  A hung
# program fails that case at its deadline and every later case at once, each
# under its own name, so that one hang does not cost every case its deadline.
hung = None


def check_not_hung():
    if hung is not None:
        raise AssertionError(f"expected: the program ended within {TIMEOUT} s; came: no run "
                             f"made, as an earlier run on {hung} hung")


def note_hung(given, came="still running"):
    global hung
    hung = repr(given)[:60]
    raise AssertionError(f"expected: the program ended within {TIMEOUT} s; came: {came} on "
                         f"{hung}")


def run(stdin_bytes, args=(), env=None, before_exec=None, **streams):
    """Runs the program with no controlling terminal, as under cron or CI;
    `before_exec` runs in the child, once its streams are set up."""
    check_not_hung()
    try:
        return subprocess.run(
            PROGRAM + list(args),
            input=stdin_bytes,
            stdin=streams.get("stdin"),
            stdout=streams.get("stdout", subprocess.PIPE),
            stderr=streams.get("stderr", subprocess.PIPE),
            env=env,
            timeout=TIMEOUT,
            start_new_session=True,
            preexec_fn=before_exec,
            check=False,
        )
    except subprocess.TimeoutExpired:
        note_hung(stdin_bytes)


class Dialogue(unittest.TestCase):
    def test_worked_example_to_the_byte(self):
        result = run(WORKED_EXAMPLE.encode())
        literal = (
            PROMPTS + "Result:\n1 1 \n2 6 \n3 11 \n4 16 \n5 2 \n6 7 \n7 12 \n8 17 \n"
            "9 3 \n10 8 \n11 13 \n12 18 \n13 4 \n14 9 \n15 14 \n16 19 \n17 5 \n"
            "18 10 \n19 15 \n20 20 \nPress Enter"
        )
        check_run(self, result, "the literal in this test", stdout=as_written(literal).encode(),
                  stderr=b"", status=0)

    def test_readme_shows_the_worked_example_to_the_byte(self):
        # The README's first block is a run at a terminal: the output, with
        # each row echoed after its prompt as it was typed.
        block = source_text("README.md").split("```text\n", 1)[1].split("```", 1)[0]
        check_same(self, README, ("the run at a terminal", block,
                                  shown_at_a_terminal(WORKED_EXAMPLE, ROWS)),
                   came_from=AT_A_TERMINAL)

    def test_readme_and_man_page_show_a_word_as_a_terminal_does(self):
        # The README shows the whole run; the man page its first lines, up
        # to the prompts run together, and its last two.
        shown = shown_at_a_terminal("1 2 x\n", ["1 2 x"])
        check_same(self, "README.md's block under \"When the input is wrong\"",
                   ("the run at a terminal", text_block("README.md", "## When the input is wrong\n"),
                    shown), came_from=AT_A_TERMINAL)
        page = source_text("doc/matrix-traversal.1").split("a word that is not a number on", 1)[1]
        first, last = [block.split("\n.EE\n", 1)[0] + "\n"
                       for block in page.split("\n.EX\n")[1:3]]
        lines = shown.splitlines(keepends=True)
        check_same(self, "the man page's two blocks after \"a word that is not a number on\"",
                   ("the first lines of the run", first, "".join(lines[:3])),
                   ("the last lines of the run", last, "".join(lines[-2:])),
                   came_from=AT_A_TERMINAL)

    def test_inputs(self):
        cases = [
            # name, input, cells read, error line (empty when all were read)
            ("twenty on one line", " ".join(map(str, ONE_TO_TWENTY)) + "\n", ONE_TO_TWENTY, ""),
            ("a row over several lines",
             "1\n2\n\n3 4\t5 6\r\n7 8 9 10 11 12\n13 14 15 16 17 18\n19\n20", ONE_TO_TWENTY, ""),
            ("numbers beyond the twentieth", WORKED_EXAMPLE + "21 22 oops\n", ONE_TO_TWENTY, ""),
            ("a word right after the twentieth", "\n".join(map(str, range(1, 20))) + "\n20abc\n",
             ONE_TO_TWENTY, ""),
            ("signs and extremes",
             "+7 -7 -2147483648 2147483647 -0 007 " + "1 " * 13 + "-1\n",
             [7, -7, -2147483648, 2147483647, 0, 7] + [1] * 13 + [-1], ""),
            ("a word for the seventh number", "1 2 3 4 5\n6 x 8 9 10\n" + "1 " * 10,
             [1, 2, 3, 4, 5, 6], not_an_integer(2, 2, '"x"')),
            ("a control byte in the word", "1 2 \x1b[31mred\n", [1, 2],
             not_an_integer(1, 3, '"\\x1b[31mred"')),
            ("end of input before any number", "", [],
             error_line(1, 1, "input ended after 0 of 20 numbers")),
            ("end of input in the middle", "1 2 3 4 5\n6 7 8 9 10\n11 12", list(range(1, 13)),
             error_line(3, 3, "input ended after 12 of 20 numbers")),
            ("above the range", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 2147483648\n",
             list(range(1, 20)), error_line(4, 5, OUT_OF_RANGE)),
            ("below the range", "-2147483649 2 3\n", [], error_line(1, 1, OUT_OF_RANGE)),
        ]
        for name, given, cells, error in cases:
            with self.subTest(name):
                result = run(given.encode())
                check_run(self, result, MODEL, stdout=as_written(output(cells)).encode(),
                          stderr=as_written(error).encode(), status=1 if error else 0)

    def test_error_line_stands_between_table_and_closing_prompt(self):
        result = run(b"1 2 3 4 5 6 x\n", stderr=subprocess.STDOUT)
        written = as_written(PROMPTS + table([1, 2, 3, 4, 5, 6]) + not_an_integer(2, 2, '"x"')
                             + CLOSING_PROMPT)
        check_run(self, result, MODEL, stdout=written.encode(), status=1,
                  came_from="the program wrote, standard error into standard output")

    def test_arguments_are_ignored(self):
        # Against a run without them: what the table holds is other cases'.
        cases = [
            ("twenty numbers", WORKED_EXAMPLE),
            ("a word", "1 2 x\n"),
        ]
        for name, given in cases:
            with self.subTest(name):
                plain = run(given.encode())
                result = run(given.encode(), args=["--help", "-x", "--version"])
                check_run(self, result, "the same run without arguments", stdout=plain.stdout,
                          stderr=plain.stderr, status=plain.returncode,
                          came_from="the program wrote with --help -x --version")


class PipeLeftOpen(unittest.TestCase):
    """Standard input a pipe whose writer neither closes it nor writes again:
    after a word that is not a number, the program does not wait for the
    rest of the word."""

    def read_until_ended(self, stream, deadline, given):
        data = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                note_hung(given, f"waiting for more input, having written {data!r}")
            ready, _, _ = select.select([stream], [], [], left)
            if ready:
                chunk = os.read(stream.fileno(), 4096)
                if not chunk:
                    return data
                data += chunk

    def test_error_table_and_closing_prompt_come_without_more_input(self):
        cases = [
            ("a word", b"1 2 3 4 5 6 seven", "\"seven\""),
            ("a sign and a word", b"1 2 3 4 5 6 -seven", "\"-seven\""),
            ("a word longer than the quote", b"1 2 3 4 5 6 " + b"z" * 30,
             "\"" + "z" * 20 + "\"..."),
        ]
        for name, given, quoted in cases:
            with self.subTest(name):
                check_not_hung()
                process = subprocess.Popen(
                    PROGRAM, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, start_new_session=True)
                try:
                    process.stdin.write(given)
                    process.stdin.flush()
                    # The program ends and closes its output while this
                    # end of the pipe stays open.
                    written = self.read_until_ended(process.stdout,
                                                    time.monotonic() + TIMEOUT, given)
                    status = process.wait(timeout=TIMEOUT)
                    errors = process.stderr.read()
                finally:
                    process.kill()
                    process.wait()
                    for stream in (process.stdin, process.stdout, process.stderr):
                        stream.close()
                # What the table holds is other cases'; here, that it comes
                # as where the input ends after the word.
                check_same(self, "the run whose input ends after the word",
                           ("standard output", run(given).stdout, written),
                           came_from="the program wrote with the pipe left open")
                check_same(self, MODEL,
                           ("standard error", as_written(not_an_integer(2, 2, quoted)).encode(),
                            errors), ("exit status", 1, status))


def close_standard_output():
    """In the child before it runs the program: as the shell's `>&-`."""
    os.close(1)


class BrokenStreams(unittest.TestCase):
    def setUp(self):
        if CRLF or not os.path.exists("/dev/full"):
            self.skipTest("needs a POSIX program and /dev/full")

    def test_unwritable_standard_output(self):
        cases = [
            ("a full disk", lambda: open("/dev/full", "wb"), os.strerror(errno.ENOSPC)),
            ("a read-only descriptor", lambda: open("/dev/null", "rb"), os.strerror(errno.EBADF)),
        ]
        for name, opener, reason in cases:
            with self.subTest(name), opener() as sink:
                result = run(WORKED_EXAMPLE.encode(), stdout=sink)
                check_run(self, result, MODEL, stderr=output_error(reason).encode(), status=1)

    def test_reader_gone_ends_it_by_sigpipe(self):
        # `matrix-traversal | true`: the reader has gone before the first
        # prompt is written.  The program dies of SIGPIPE, at its default
        # action as a shell leaves it (subprocess restores it in the child),
        # and writes no error line.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = run(WORKED_EXAMPLE.encode(), stdout=write_end)
        finally:
            os.close(write_end)
        check_run(self, result, "killed by SIGPIPE", status=-signal.SIGPIPE)
        self.assertNotIn(b"matrix-traversal:", result.stderr,
                         "expected: no line of the program's on standard error; came: "
                         f"{result.stderr!r}")

    def test_unreadable_standard_input(self):
        directory = os.open(".", os.O_RDONLY)
        try:
            result = run(None, stdin=directory)
        finally:
            os.close(directory)
        reason = f"standard input could not be read: {os.strerror(errno.EISDIR)}"
        check_run(self, result, MODEL, stdout=output([]).encode(),
                  stderr=error_line(1, 1, reason).encode(), status=1)

    def test_failed_write_gives_its_own_reason(self):
        # Reading flushes nothing behind the program's back: the reason is
        # that of the write, even where a read fails or the input ends just
        # after it, and the input's own line comes first.
        unreadable = error_line(
            1, 1, f"standard input could not be read: {os.strerror(errno.EISDIR)}")
        ended = error_line(2, 3, "input ended after 7 of 20 numbers")
        cases = [
            # name, standard input (None: the directory /), standard output
            # closed (else /dev/full), errno of the write, the input's line
            ("< / > /dev/full", None, False, errno.ENOSPC, unreadable),
            ("< / >&-", None, True, errno.EBADF, unreadable),
            ("7 numbers > /dev/full", b"1 2 3 4 5\n6 7\n", False, errno.ENOSPC, ended),
            ("7 numbers >&-", b"1 2 3 4 5\n6 7\n", True, errno.EBADF, ended),
        ]
        for name, given, closed, reason, input_line in cases:
            with self.subTest(name), open("/dev/full", "wb") as full:
                directory = os.open("/", os.O_RDONLY) if given is None else None
                try:
                    result = run(given, stdin=directory, stdout=full,
                                 before_exec=close_standard_output if closed else None)
                finally:
                    if directory is not None:
                        os.close(directory)
                check_run(self, result, MODEL,
                          stderr=(input_line + output_error(os.strerror(reason))).encode(),
                          status=1)

    def test_man_page_shows_what_the_failed_write_gives(self):
        command = "$ matrix-traversal < / > /dev/full\n"
        directory = os.open("/", os.O_RDONLY)
        try:
            with open("/dev/full", "wb") as full:
                given = run(None, stdin=directory, stdout=full).stderr.decode()
        finally:
            os.close(directory)
        shown = source_text("doc/matrix-traversal.1").split(command, 1)[1].split(".EE", 1)[0]
        check_same(self, f"the man page's block after {command.strip()!r}",
                   ("standard error", shown, given))

    def test_full_disk_and_bad_input_are_both_reported(self):
        with open("/dev/full", "wb") as sink:
            result = run(b"1 2 x", stdout=sink)
        errors = not_an_integer(1, 3, '"x"') + output_error(os.strerror(errno.ENOSPC))
        check_run(self, result, MODEL, stderr=errors.encode(), status=1)


class LargeInput(unittest.TestCase):
    """Blanks and digits in any amount pass through in constant memory."""

    def setUp(self):
        if PROGRAM[:-1]:
            self.skipTest("measures the program's own process, not an emulator's")

    CHUNK = 1 << 20

    def run_streamed(self, chunks, tail):
        process = subprocess.Popen(
            PROGRAM, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True,
        )

        def feed():
            try:
                for chunk in chunks:
                    process.stdin.write(chunk)
                process.stdin.write(tail)
            except BrokenPipeError:
                pass
            finally:
                process.stdin.close()

        feeder = threading.Thread(target=feed)
        feeder.start()
        captured = {}
        readers = [
            threading.Thread(target=lambda: captured.update(out=process.stdout.read())),
            threading.Thread(target=lambda: captured.update(err=process.stderr.read())),
        ]
        for reader in readers:
            reader.start()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        feeder.join()
        for reader in readers:
            reader.join()
        process.stdout.close()
        process.stderr.close()
        return process.returncode, captured["out"], captured["err"], usage.ru_maxrss  # KiB

    def test_constant_memory(self):
        # The peak that the kernel reports for a child includes what this
        # script held when it forked; a run on a short input sets the floor.
        _, _, _, floor_kib = self.run_streamed([], WORKED_EXAMPLE.encode())
        limit_kib = floor_kib + 4 * 1024
        cases = [
            ("200 MB of blanks before the numbers", (b" " * self.CHUNK for _ in range(200)),
             WORKED_EXAMPLE.encode(), ONE_TO_TWENTY, ""),
            ("one number 100 MB long", (b"9" * self.CHUNK for _ in range(100)),
             b" 2 3\n", [], error_line(1, 1, OUT_OF_RANGE)),
        ]
        for name, chunks, tail, cells, error in cases:
            with self.subTest(name):
                status, out, err, peak_kib = self.run_streamed(chunks, tail)
                check_same(self, MODEL, ("standard output", output(cells).encode(), out),
                           ("standard error", error.encode(), err),
                           ("exit status", 1 if error else 0, status))
                self.assertLess(peak_kib, limit_kib,
                                f"peak memory in KiB: expected below {limit_kib} (the run on a "
                                f"short input, {floor_kib}, and 4 MiB); came: {peak_kib}")


def as_man_shows(text):
    """The man page's source with the escapes of its examples undone, as
    man shows them."""
    for escape, shown in (("\\-", "-"), ("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"')):
        text = text.replace(escape, shown)
    return text


def linked_statically(path):
    """Whether the ELF file at `path` has no program interpreter (PT_INTERP),
    which a dynamically linked program names to load its libraries."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:  # 64-bit ELF only
            return False
        order = "<" if header[5] == 1 else ">"
        table, = struct.unpack_from(order + "Q", header, 32)
        size, count = struct.unpack_from(order + "HH", header, 54)
        f.seek(table)
        entries = f.read(size * count)
    return all(struct.unpack_from(order + "I", entries, at * size)[0] != 3  # PT_INTERP
               for at in range(count))


class DocumentedCommands(unittest.TestCase):
    """The commands that the README and the man page show, run exactly as
    written there, through bash, with `matrix-traversal` on the PATH and
    `rows` made by `seq 20 > rows`."""

    # The document, the command as it shows it, and how it runs: "pipe"
    # without a terminal, "no wait" or "key" at a terminal that controls it.
    CASES = [
        ("README.md", "{ seq 19; echo 20abc; } | matrix-traversal", "pipe"),
        ("README.md", "matrix-traversal < rows > table.txt", "no wait"),
        ("README.md", "matrix-traversal < rows", "key"),
        ("doc/matrix-traversal.1", "matrix-traversal < rows", "key"),
        ("doc/matrix-traversal.1", "seq 20 | (ulimit -n 3; matrix-traversal)", "no wait"),
    ]

    def setUp(self):
        if CRLF:
            self.skipTest("the commands are a POSIX shell's, for the Linux program")
        if shutil.which("bash") is None:
            self.skipTest("bash not found (Debian package bash)")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        # `matrix-traversal` on the PATH: the program itself, or a script
        # that runs it under its emulator.
        bin_folder = os.path.join(self.folder, "bin")
        os.mkdir(bin_folder)
        on_path = os.path.join(bin_folder, "matrix-traversal")
        program = os.path.abspath(PROGRAM[-1])
        if PROGRAM[:-1]:
            with open(on_path, "w") as wrapper:
                wrapper.write("#!/bin/sh\nexec " + " ".join(map(shlex.quote, PROGRAM[:-1]))
                              + f" {shlex.quote(program)} \"$@\"\n")
            os.chmod(on_path, 0o755)
        else:
            os.symlink(program, on_path)
        self.env = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ["PATH"])
        self.bash("seq 20 > rows")

    def bash(self, command):
        check_not_hung()
        try:
            return subprocess.run(["bash", "-c", command], cwd=self.folder, env=self.env,
                                  capture_output=True, start_new_session=True,
                                  timeout=TIMEOUT, check=False)
        except subprocess.TimeoutExpired:
            note_hung(command)

    def expect(self, what, expected, came):
        if came != expected:
            self.fail(f"{what}\n  expected:            {expected!r}\n"
                      f"  the program gave:    {came!r}")

    def test_the_commands_do_what_the_documents_say(self):
        for document, command, how in self.CASES:
            with self.subTest(document=document, command=command):
                shown = source_text(document)
                if document.endswith(".1"):
                    shown = as_man_shows(shown)
                self.assertIn("seq 20 > rows", shown, f"expected: {document} to make rows so")
                self.assertIn(command, shown, f"expected: {document} to show the command")
                if "ulimit" in command and (PROGRAM[:-1] or not linked_statically(PROGRAM[-1])):
                    # The loader opens the C++ runtime's library before
                    # main, and a descriptor limit of 3 leaves it none.
                    self.skipTest("the program is not linked statically, or runs under an "
                                  "emulator: 3 descriptors do not let it start")
                getattr(self, how.replace(" ", "_"))(command)

    def pipe(self, command):
        # The twentieth number is read, and the rest of its word left.
        result = self.bash(command)
        self.expect("what it wrote, its errors and its status",
                    (output(ONE_TO_TWENTY), "", 0),
                    (result.stdout.decode(), result.stderr.decode(), result.returncode))

    def at_a_terminal(self, command):
        session = Session(["bash", "-c", command], env=self.env, cwd=self.folder)
        self.addCleanup(session.close)
        return session

    def no_wait(self, command):
        # It ends after "Press Enter", without a key and without touching
        # the terminal's settings.
        session = self.at_a_terminal(command)
        session.watch(lambda: session.process.poll() is not None,
                      lambda: (CLOSING_PROMPT.encode() in session.screen
                               and in_key_mode(session.settings())
                               and "waited for a key in the key mode"),
                      "ended after \"Press Enter\" without a key")
        self.expect("the exit status", 0, session.exit_status())
        self.expect("the terminal's settings", session.before, session.settings())
        written = os.path.join(self.folder, "table.txt")
        if "> table.txt" in command:
            with open(written) as table_file:
                self.expect("what the file holds", output(ONE_TO_TWENTY), table_file.read())
            self.expect("what the terminal shows", b"", session.screen)
        else:
            session.read_until(CLOSING_PROMPT)
            self.expect("what the terminal shows", output(ONE_TO_TWENTY),
                        session.screen.decode().replace("\r\n", "\n"))

    def key(self, command):
        # It waits for a key from the terminal, and the key ends it unechoed,
        # with the settings back and nothing left for the shell.
        session = self.at_a_terminal(command)
        session.watch(lambda: (CLOSING_PROMPT.encode() in session.screen
                               and in_key_mode(session.settings())),
                      session.ended, "waited for a key in the key mode after \"Press Enter\"")
        shown = len(session.screen)
        session.type("k")
        self.expect("the exit status", 0, session.exit_status())
        self.expect("what the terminal shows after the key", b"", session.screen[shown:])
        self.expect("the terminal's settings", session.before, session.settings())
        self.expect("the input left for the shell", b"", session.pending_input())


def main():
    global PROGRAM, CRLF
    emulator = take_emulator(sys.argv)
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--crlf", action="store_true")
    args, rest = parser.parse_known_args()
    PROGRAM = emulator + [args.program]
    CRLF = args.crlf
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
