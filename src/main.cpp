// matrix-traversal: reads a 4 x 5 matrix row by row and prints it read by
// rows beside itself read by columns, then waits for a key.

#include "console_key.hpp"
#include "dialogue.hpp"

#include <cstdlib>
#include <iostream>

int main() {
    // The standard streams get buffers of their own, so that the error line
    // can quote an offending word as far as it was typed without waiting for
    // more.  Every line end flushes, and input still flushes the prompts.
    std::ios::sync_with_stdio(false);
    const dialogue_outcome outcome = run_dialogue(std::cin, std::cout, std::cerr);
    // Where "Press Enter" could not be written, or went to a file or a pipe,
    // nobody was asked to press a key.
    if (outcome.output_written && standard_output_is_console() && begin_key_wait()) {
        read_key();
        end_key_wait();
    }
    return outcome.all_numbers_read && outcome.output_written ? EXIT_SUCCESS : EXIT_FAILURE;
}
