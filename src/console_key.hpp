// The key wait at the end of a run, in three steps around "Press Enter".  One
// source file per platform implements it; the build picks the one that fits.
#pragma once

// Whether standard output is the console, where the user sees "Press Enter".
// Written to a file or a pipe, it asks nobody, and no key is waited for.
bool standard_output_is_console();

// Takes the console for the key, before "Press Enter" is written, so that a
// key typed the instant it appears is neither echoed nor lost: from here on
// keys are not echoed, and what was typed until now is dropped.  A job in
// the background waits here, stopped, until it is brought to the
// foreground.  False where no key can be waited for; then neither of the
// two others is called.  On a POSIX terminal that is:
// - no controlling terminal: /dev/tty cannot be opened;
// - started with `&` by a shell without job control (a script, or the
//   subshell of `(matrix-traversal < rows &)`): SIGINT and SIGQUIT both
//   ignored, as such a shell starts it, and nobody can bring the job to
//   the foreground;
// - a job in the background that cannot stop (SIGTTIN or SIGTTOU ignored
//   or blocked), and so cannot wait for the foreground;
// - an orphaned job in the background (its shell has gone), which no shell
//   is left to continue: the terminal refuses it;
// - the terminal hung up.
// A signal that ends the program, coming meanwhile, ends it here.
bool begin_key_wait();

// Waits for one keystroke at the console keyboard: not echoed, no line end
// awaited, any key, and a key that sends several bytes is taken whole.
void read_key();

// Gives the console back as the user had it, dropping what was typed beyond
// the key.
void end_key_wait();
