// The key wait at the end of a run, in three steps around "Press Enter".  One
// source file per platform implements it; the build picks the one that fits.
#pragma once

// Whether standard output is the console, where the user sees "Press Enter".
// Written to a file or a pipe, it asks nobody, and no key is waited for.
bool standard_output_is_console();

// Takes the console for the key, before "Press Enter" is written, so that a
// key typed the instant it appears is neither echoed nor lost: from here on
// keys are not echoed, and what was typed until now is dropped.  False where
// no key can be waited for (no console; a job in the background that cannot
// wait for the foreground); then neither of the two others is called.
bool begin_key_wait();

// Waits for one keystroke at the console keyboard: not echoed, no line end
// awaited, any key, and a key that sends several bytes is taken whole.
void read_key();

// Gives the console back as the user had it, dropping what was typed beyond
// the key.
void end_key_wait();
