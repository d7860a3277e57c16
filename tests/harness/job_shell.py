"""A job-control shell in miniature, for the terminal tests: it runs one
program as a job on its controlling terminal and does with it what the test
asks, as an interactive shell does with a job at the user's word.

Usage: job_shell.py CONTROL_FD REPORT_FD foreground|background
                    [--ignore SIGNAME] [--block SIGNAME] [--orphaned] [--unwatched]
                    PROGRAM [ARG...]

It must lead its own session, with the terminal as its controlling terminal
on standard error.  The job gets a process group of its own; in the
foreground it gets the terminal too, in the background the shell keeps it
and puts its line editor's settings on it, as it would while reading the
next command.  When the job stops in the foreground, the shell takes the
terminal back and puts its line editor's settings on it; `fg` puts the
user's settings back first, as a shell does before it runs a command.

--ignore starts the job with that signal ignored, as a script may; --block
starts it with that signal blocked.  Each may be given more than once.

--orphaned starts the job as `(PROGRAM &)` does: a subshell in a process
group of its own starts the program and leaves at once.  Nobody in the
session is then left to continue the job (its process group is orphaned),
and the program is no longer the shell's child: the shell reports
`orphaned` once the subshell has gone, and nothing more about the job.

--unwatched: the shell waits for the job's end only, as a supervisor or a
script that started it does: a stop leaves the terminal with the job, and
is not reported.

Commands, one a line on CONTROL_FD (several may come in one write):
  fg             give the job the terminal and continue it
  bg             continue it in the background
  kill SIGNAME   send the signal to the job, then SIGCONT if it is stopped,
                 as the shell's `kill` does
  raw SIGNAME    send the signal and nothing else
  take [editor]  take the terminal back while the job runs, as a shell does
                 when the job's leader (a subshell) has ended, and with
                 `editor` put the line editor's settings on it
  stty ARG...    run stty ARG... as typed at the shell's prompt: the shell
                 puts the user's settings back for it, takes what it leaves
                 as the user's settings from then on, and reports
                 `stty STATUS`

Reports, one a line on REPORT_FD:
  started PID                                    (of the program)
  stopped SIGNAME user-settings|other-settings   (what the terminal had when
                                                  the stop was seen; sent once
                                                  the shell has the terminal
                                                  back)
  continued
  exited STATUS | killed SIGNAME, then foreground|background, where the
                 job was when it ended (then the shell ends; a real-time
                 signal is named SIGRTMIN+N)
  orphaned                                       (--orphaned: the subshell
                                                  has gone)

The shell ends when CONTROL_FD is closed.
"""

import os
import select
import signal
import subprocess
import sys
import termios

TERMINAL = 2


def line_editor_settings(user):
    """What a line editor such as readline sets while it reads a command."""
    settings = [list(field) if isinstance(field, list) else field for field in user]
    settings[0] &= ~termios.ICRNL
    settings[3] &= ~(termios.ICANON | termios.ECHO)
    return settings


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:  # a real-time signal between SIGRTMIN and SIGRTMAX
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"


def take_options(command):
    """The options before PROGRAM: the signals to ignore, those to block,
    whether the job is to be orphaned, and whether its stops are watched."""
    ignored, blocked, orphaned, watched = [], [], False, True
    while command[0].startswith("--"):
        if command[0] in ("--orphaned", "--unwatched"):
            orphaned = orphaned or command[0] == "--orphaned"
            watched = watched and command[0] != "--unwatched"
            command = command[1:]
            continue
        (ignored if command[0] == "--ignore" else blocked).append(signal.Signals[command[1]])
        command = command[2:]
    return command, ignored, blocked, orphaned, watched


def start_job(command, foreground, ignored, blocked, orphaned):
    """Forks the job, in a process group of its own, and returns the group
    and the program's process ID."""
    pid_read, pid_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(pid_read)
        os.setpgid(0, 0)
        if foreground:
            os.tcsetpgrp(TERMINAL, os.getpgrp())
        for number in range(1, signal.NSIG):
            try:
                signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
            except (OSError, ValueError):
                pass
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        if orphaned and os.fork() != 0:
            os._exit(0)  # the subshell, once the program has started
        os.write(pid_write, str(os.getpid()).encode())
        os.closerange(3, 256)
        os.execvp(command[0], command)
    os.close(pid_write)
    try:
        os.setpgid(pid, pid)  # as the child does: whichever comes first
    except PermissionError:
        pass  # the child came first and has already started the program
    with os.fdopen(pid_read) as program:
        return pid, int(program.read())


def main():
    control_fd, report_fd = int(sys.argv[1]), int(sys.argv[2])
    where = sys.argv[3]
    command, ignored, blocked, orphaned, watched = take_options(sys.argv[4:])
    # A shell is not stopped by its own use of the terminal.
    for number in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP):
        signal.signal(number, signal.SIG_IGN)
    user = termios.tcgetattr(TERMINAL)
    editor = line_editor_settings(user)
    report = os.fdopen(report_fd, "w", buffering=1)

    def say(*words):
        report.write(" ".join(str(word) for word in words) + "\n")

    foreground = where == "foreground"
    pid, program = start_job(command, foreground, ignored, blocked, orphaned)
    if foreground:
        os.tcsetpgrp(TERMINAL, pid)
    else:
        termios.tcsetattr(TERMINAL, termios.TCSANOW, editor)
    stopped = False
    job_left = False  # the subshell of an orphaned job has gone
    say("started", program)

    # What has come on CONTROL_FD and is not yet a whole line.  It is read
    # as it comes, not through a buffered reader: select() looks at the
    # descriptor, and would not see a second command already taken into a
    # reader's buffer with the first.
    pending = b""
    while True:
        ready, _, _ = select.select([control_fd], [], [], 0.01)
        if ready:
            chunk = os.read(control_fd, 4096)
            if not chunk:
                return
            pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode().split()
            if not words:
                continue
            if words[0] == "fg":
                termios.tcsetattr(TERMINAL, termios.TCSANOW, user)
                os.tcsetpgrp(TERMINAL, pid)
                foreground = True
                os.killpg(pid, signal.SIGCONT)
            elif words[0] == "bg":
                os.killpg(pid, signal.SIGCONT)
            elif words[0] == "take":
                os.tcsetpgrp(TERMINAL, os.getpgrp())
                foreground = False
                if words[1:] == ["editor"]:
                    termios.tcsetattr(TERMINAL, termios.TCSANOW, editor)
            elif words[0] == "stty":
                termios.tcsetattr(TERMINAL, termios.TCSANOW, user)
                ran = subprocess.run(["stty", *words[1:]], stdin=TERMINAL, check=False)
                user = termios.tcgetattr(TERMINAL)
                editor = line_editor_settings(user)
                termios.tcsetattr(TERMINAL, termios.TCSANOW, editor)
                say("stty", ran.returncode)
            elif words[0] in ("kill", "raw"):
                number = signal.Signals[words[1]]
                os.killpg(pid, number)
                if words[0] == "kill" and stopped and number != signal.SIGKILL:
                    os.killpg(pid, signal.SIGCONT)
        if job_left:
            continue
        changes = os.WUNTRACED | os.WCONTINUED if watched else 0
        changed, status = os.waitpid(pid, os.WNOHANG | changes)
        if changed == 0:
            continue
        if orphaned and os.WIFEXITED(status):
            job_left = True
            say("orphaned")
        elif os.WIFSTOPPED(status):
            stopped = True
            found = termios.tcgetattr(TERMINAL)
            if foreground:
                os.tcsetpgrp(TERMINAL, os.getpgrp())
                foreground = False
                termios.tcsetattr(TERMINAL, termios.TCSANOW, editor)
            # Once the terminal is the shell's again: a test that reads the
            # settings after the report finds the shell's.
            say("stopped", signal.Signals(os.WSTOPSIG(status)).name,
                "user-settings" if found == user else "other-settings")
        elif os.WIFCONTINUED(status):
            stopped = False
            say("continued")
        elif os.WIFEXITED(status):
            say("exited", os.WEXITSTATUS(status), "foreground" if foreground else "background")
            return
        elif os.WIFSIGNALED(status):
            say("killed", signal_name(os.WTERMSIG(status)),
                "foreground" if foreground else "background")
            return


if __name__ == "__main__":
    main()
