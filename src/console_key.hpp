// The key wait at the end of a run.  One source file per platform implements
// it; the build picks the one that fits.
#pragma once

// Waits for one keystroke at the console keyboard: not echoed, no line end
// awaited, any key.  Keys typed before the wait began do not end it, and a
// key that sends several bytes is taken whole.  Returns at once where the
// program has no console.
void wait_for_key();
