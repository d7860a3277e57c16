"""The real interactive shells that the program's users run it at (bash,
dash, zsh and fish), each on a pseudo-terminal of its own, started with no
start-up files, and typed at as a person would: what the cases at the
shells share.

The shells hand the terminal over differently: bash puts its own settings
back when a job stops, zsh saves and restores each job's and sends no
SIGCONT to a job that is running, dash touches no settings at all.  So
every case reads what it checks back through the shell itself: the exit
status (`echo $?`), the settings (`stty -g`), and what the shell got on
its command line after the program had ended.

A script that uses it sets PROGRAM, and CHOSEN where it runs the cases at
fewer shells.
"""

import os
import re
import shutil
import signal
import tempfile

from .expected import ROWS, WORKED_EXAMPLE, prompt
from .pty_session import (Screen, SeenThroughProc, Session, asleep, in_the_foreground, job_stat,
                          key_mode_wait, process_state, waits_at_the_key)

PROGRAM = ""  # the program's absolute path: the shells find it on PATH

# What each shell shows when it is ready for a command; nothing the program
# or the commands of the tests write looks like it.
PROMPT = "@prompt@ "

# A paste that follows the key in the same write: if it reached the shell,
# the shell would run it and write "pasted".
PASTE = b'echo "pas""ted"\r'

# What the shells say about a command line that is not what was typed, as
# one with bytes left in front of it would be.
COMPLAINTS = re.compile(r"not found|Unknown command|bad pattern|syntax error")


class Shell:
    """How to start one shell hermetically, and how it says what the tests
    read back through it."""

    def __init__(self, command, status="$?"):
        self.command = command
        self.status = status


SHELLS = {
    "bash": Shell(["bash", "--norc", "--noprofile", "-i"]),
    # No ENV in the environment: dash reads no file at all.
    "dash": Shell(["dash", "-i"]),
    "zsh": Shell(["zsh", "-f", "-i"]),
    "fish": Shell(["fish", "--no-config", "-i", "-C",
                   f"function fish_prompt; echo -n '{PROMPT}'; end; set -g fish_greeting"],
                  status="$status"),
}
# The shells that this run's cases are at: all, or the one of --shell.
CHOSEN = tuple(SHELLS)


class AtAShell:
    """One shell on a pseudo-terminal of its own, in a home folder of its
    own that holds the rows (`rows`), and the program started from it."""

    def __init__(self, name, home):
        self.name = name
        self.shell = SHELLS[name]
        self.home = home
        with open(os.path.join(home, "rows"), "w") as rows:
            rows.write(WORKED_EXAMPLE)
        environment = {
            "HOME": home,
            "PATH": os.pathsep.join([os.path.dirname(PROGRAM), "/usr/bin", "/bin"]),
            "TERM": "xterm",
            "LC_ALL": "C",
            "PS1": PROMPT,
        }
        # Tall enough that nothing a case does scrolls off the screen.
        self.session = Session(self.shell.command, env=environment, cwd=home, size=(200, 132))
        self.mark = 0  # where in what the shell wrote the tests look from
        self.at_prompt()

    def close(self):
        for pid in self.program_pids():
            os.kill(pid, signal.SIGKILL)
        self.session.close()

    def written(self):
        """What was written since the mark, decoded."""
        return self.session.screen[self.mark:].decode(errors="replace")

    def complained(self):
        found = COMPLAINTS.search(self.written())
        return found and f"the shell complained: {found.group()!r}"

    def at_prompt(self):
        """Waits until the shell has shown its prompt since the mark."""
        self.session.watch(lambda: PROMPT in self.written(), self.complained,
                           f"showed the prompt of {self.name}")

    def type_command(self, line):
        """Types a command line at the shell's prompt, and Enter."""
        self.at_prompt()
        self.mark = len(self.session.screen)
        self.session.type(line + "\r")

    def ask(self, command, pattern):
        """Types `command` at the prompt, waits for what it writes to match
        `pattern`, and gives the match's first group.  The line drawn above
        that must be the prompt and the command alone: nothing left by the
        program comes before it."""
        self.type_command(command)
        found = []

        def answered():
            found[:] = [re.search(pattern, self.written())]
            return found[0] is not None

        self.session.watch(answered, self.complained, f"answered {command!r}")
        lines = Screen(self.session.screen, self.session.size).lines()
        answer = next(at for at in reversed(range(len(lines)))
                      if re.fullmatch(pattern, lines[at]))
        # The shell's own report on a job (`[1] + terminated ...`) may come
        # at any moment, the moment the job ends: it is no part of the
        # command line.
        above = answer - 1
        while above > 0 and JOB_REPORT.match(lines[above]):
            above -= 1
        if not lines[above].endswith(PROMPT + command):
            raise AssertionError(f"the shell's command line was {lines[above]!r}")
        return found[0].group(1)

    def settings(self):
        """The terminal's settings as a command run by the shell finds them."""
        return self.ask('echo "settings=$(stty -g)@"', r"settings=([0-9a-f:]+)@")

    def exit_status(self):
        """The exit status of the last command, as the shell has it."""
        return int(self.ask(f'echo "status={self.shell.status}@"', r"status=(\d+)@"))

    def program_pids(self):
        """The processes of the program in the shell's session."""
        pids = []
        for entry in os.listdir("/proc"):
            try:
                if not entry.isdigit() or os.readlink(f"/proc/{entry}/exe") != PROGRAM:
                    continue
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:  # gone, or not the program
                continue
            if int(fields[3]) == self.session.pid:
                pids.append(int(entry))
        return pids

    def program(self):
        """Waits for the program to run, and gives its process id."""
        self.session.watch(lambda: self.program_pids(), self.complained,
                           "ran the program")
        return self.program_pids()[0]

    def wait_until_ended(self):
        """Waits until no process of the program is left."""
        self.session.watch(lambda: not self.program_pids(), what="ended the program")

    def enter_rows(self, first_shown=False):
        """Types each row once its prompt is there (`first_shown`: the first
        prompt is on the screen from before)."""
        for row, numbers in enumerate(ROWS, start=1):
            if row > 1 or not first_shown:
                self.session.watch(lambda row=row: prompt(row) in self.written(),
                                   what=f"asked for row {row}")
            self.mark = len(self.session.screen)
            self.session.type(numbers + "\r")

    def waiting_for_key(self, pid):
        """Whether the program `pid` waits for a key, as a user sees it (see
        waits_at_the_key): asleep as the terminal's foreground job, so that
        a shell's line editor, whose settings are alike, does not count."""
        return waits_at_the_key(self.session.screen, self.session.settings(), pid)

    def wait_for_key_wait(self, pid):
        key_mode_wait(lambda what: self.session.watch(lambda: self.waiting_for_key(pid),
                                                      what=what),
                      self.session.settings)

    def left_stopped_by_fg(self, pid):
        """Whether the shell's last `fg` has come back with the job stopped:
        the job is stopped, the shell holds the terminal's foreground, and
        the screen ends in the shell's empty prompt below a report of the
        stop that the shell wrote after that `fg`'s command line.  (The
        line editors of bash and zsh draw a typed-ahead `fg` after their
        prompt once they take it; dash, whose `fg` always continues the
        job, leaves it where the terminal echoed it.)"""
        stat = job_stat(pid)
        if stat is None or stat.state != "T" or stat.foreground == stat.group:
            return False
        lines = Screen(self.session.screen, self.session.size).lines()
        if not lines or lines[-1] != PROMPT.rstrip():
            return False
        fg_lines = [at for at, line in enumerate(lines) if line.endswith(PROMPT + "fg")]
        return bool(fg_lines) and any(STOP_REPORT.search(line)
                                      for line in lines[fg_lines[-1] + 1:-1])

    def wait_until_stopped(self, pid):
        self.session.watch(lambda: process_state(pid) == "T", what="stopped the program")

    def wait_until_reading(self, pid):
        """Waits until the program `pid` waits for the numbers typed at the
        terminal: asleep as its foreground job, with every whole line typed
        taken."""
        self.session.watch(lambda: (self.session.queued_input() == 0 and asleep(pid)
                                    and in_the_foreground(pid)),
                           what="waited for the numbers at the terminal")


JOB_REPORT = re.compile(r"\[\d+\] ")

# How bash (`[1]+  Stopped`), dash (`Stopped(SIGTTOU)`) and zsh
# (`suspended (tty output)`) report a job that has stopped.
STOP_REPORT = re.compile(r"Stopped|suspended")

class AtShells(SeenThroughProc):
    """What the cases at the shells share."""

    def at_each_shell(self, case, names=tuple(SHELLS)):
        """Runs `case(shell)` at a new shell of each of `names` that is
        chosen (CHOSEN); then, if a shell was missing, reports the case as
        skipped with its name."""
        names = [name for name in names if name in CHOSEN]
        missing = [name for name in names if shutil.which(SHELLS[name].command[0]) is None]
        for name in names:
            if name in missing:
                continue
            with self.subTest(shell=name):
                home = tempfile.mkdtemp(prefix=f"matrix-traversal-{name}-")
                try:
                    shell = AtAShell(name, home)
                    try:
                        case(shell)
                    finally:
                        shell.close()
                finally:
                    shutil.rmtree(home, ignore_errors=True)
        if missing:
            self.skipTest("; ".join(f"{name} not found (Debian package {name})"
                                    for name in missing))

    def start_in_the_foreground(self, shell):
        before = shell.settings()
        shell.type_command("matrix-traversal")
        pid = shell.program()
        return before, pid

    def press_a_key(self, shell, pid, before):
        """The key ends the wait, with a paste right behind it: status 0,
        the settings as before, nothing echoed and nothing for the shell."""
        shell.wait_for_key_wait(pid)
        shown = len(shell.session.screen)
        # The next command waits for the prompt that the shell shows once
        # the job has ended, not for one shown before the key.
        shell.mark = shown
        shell.session.type(b"k" + PASTE)
        shell.wait_until_ended()
        self.assertEqual(shell.exit_status(), 0)
        self.assertNotIn("pasted", shell.session.screen[shown:].decode(errors="replace"),
                         "the paste reached the shell")
        self.assertEqual(shell.settings(), before)

    def stopped_at_the_wait(self, shell, number):
        """Starts the program in the foreground, types the rows, and stops
        it at the wait with signal `number` sent from elsewhere; gives the
        settings from before and its process id."""
        before, pid = self.start_in_the_foreground(shell)
        shell.enter_rows()
        shell.wait_for_key_wait(pid)
        os.kill(pid, number)
        shell.wait_until_stopped(pid)
        return before, pid

    def start_in_the_background(self, shell):
        """`matrix-traversal < rows &`: the table comes, then the job stops
        at the wait, before "Press Enter", which comes once it is in the
        foreground.  Enter gives a fresh prompt below the table."""
        before = shell.settings()
        shell.type_command("matrix-traversal < rows &")
        pid = shell.program()
        # The table's last line: the shell draws its prompt meanwhile,
        # between the program's lines (each is one write).
        shell.session.watch(lambda: "20 20 \r\n" in shell.written(), what="wrote the table")
        shell.wait_until_stopped(pid)
        shell.type_command("")
        self.assertEqual(shell.settings(), before)
        return before, pid
