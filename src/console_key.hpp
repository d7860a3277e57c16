// The key wait at the end of a run.  One source file per platform implements
// it; the build picks the one that fits.
#pragma once

// Whether standard output is the console, where the user sees "Press Enter".
// Written to a file or a pipe, it asks nobody, and no key is waited for.
bool standard_output_is_console();

// Waits for one keystroke at the console keyboard: not echoed, no line end
// awaited, any key.  Keys typed before the wait began do not end it, and a
// key that sends several bytes is taken whole.  Returns at once where the
// program has no console.
void wait_for_key();
