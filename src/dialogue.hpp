// The console dialogue: the four row prompts, the 20 numbers, the table and
// the closing prompt.  It works on whatever streams it is given, so that the
// program runs it on the standard streams and the tests on strings.
#pragma once

#include <iosfwd>

// How a run of the dialogue went; the program's exit status follows from it.
struct dialogue_outcome {
    bool all_numbers_read;  // all 20 cells came from the input
    bool output_written;    // every write to `out` went through
};

// Asks for the rows of `matrix` on `out` and reads them from `in` as one
// stream of white-space separated integers, builds `pairs`, and writes the
// heading "Result:", the 20 lines of the table and "Press Enter", flushed.
// When fewer than 20 numbers can be read, the cells from the first one that
// could not be read on are 0, and one line on `err`, written after the table,
// says where and why.  A failed write to `out` is reported on `err` too.
dialogue_outcome run_dialogue(std::istream& in, std::ostream& out, std::ostream& err);
