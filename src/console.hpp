// What the program needs of its platform's console: standard input ready
// for the rows, and the key wait at the end.  One source file per platform
// implements it; the build picks the one that fits.
#pragma once

#include <string_view>

// Makes standard input blocking where another program left it
// non-blocking, as the shells do, so that the rows are waited for.
void prepare_standard_input();

// Where standard output is the console and a key can be waited for there:
// drops what was typed until now, writes `prompt` to the console and waits
// for one keystroke (not echoed, no line end awaited, any key, taken whole
// however many bytes it sends), then gives the console back as the user
// had it.  Returns whether `prompt` went out; where it did not, nothing was
// waited for and the caller writes it.  A signal that ends the program,
// coming meanwhile, ends it here, the console given back first.
bool wait_for_key(std::string_view prompt);
