// The console dialogue: the four row prompts, the 20 numbers, the table and
// the closing prompt.  It works on whatever streams it is given, so that the
// program runs it on the standard streams and the tests on strings.  It comes
// in two steps, so that at the console the key wait can write the closing
// prompt itself.
#pragma once

#include <iosfwd>
#include <string_view>

// The closing prompt, after the table.
inline constexpr std::string_view press_enter = "Press Enter";

// How a run of the dialogue went; the program's exit status follows from it.
struct dialogue_outcome {
    bool all_numbers_read = false;  // all 20 cells came from the input
    bool output_written = true;     // every write to `out` so far went through
    int output_error = 0;           // errno of the first failed write, 0 where none was given
};

// Asks for the rows of `matrix` on `out` and reads them from `in` as one
// stream of white-space separated integers, builds `pairs`, and writes the
// heading "Result:" and the 20 lines of the table.  Each prompt is flushed
// before the numbers are read, and each line as it ends.  When fewer than 20
// numbers can be read, the cells from the first one that could not be read on
// are 0, and one line on `err`, written after the table, says where and why.
// While it reads, `in` is tied to no stream, so that no read flushes `out`
// behind the dialogue's back and the reason of a failed write is the write's
// own; its tie is put back before it returns.
dialogue_outcome run_dialogue(std::istream& in, std::ostream& out, std::ostream& err);

// Writes the closing prompt on `out`, flushed.  Then, where any write to `out` in
// the whole dialogue failed, one line on `err` says so, with the reason of
// the first write that failed.  Updates `outcome.output_written`.
void close_dialogue(std::ostream& out, std::ostream& err, dialogue_outcome& outcome);
