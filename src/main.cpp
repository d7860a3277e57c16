// matrix-traversal: reads a 4 x 5 matrix row by row and prints it read by
// rows beside itself read by columns, then waits for a key.

#include "console_key.hpp"
#include "dialogue.hpp"

#include <cstdlib>
#include <iostream>

int main() {
    // The standard streams get buffers of their own, so that the error line
    // can quote an offending word as far as it was typed without waiting for
    // more.  The dialogue flushes each prompt and each line itself.
    std::ios::sync_with_stdio(false);
    dialogue_outcome outcome = run_dialogue(std::cin, std::cout, std::cerr);
    // The console is taken for the key before "Press Enter" is written, so
    // that a key typed the instant it appears is read, not echoed.  Where
    // the table could not be written, or went to a file or a pipe, nobody
    // is asked to press a key.
    const bool waiting = outcome.output_written && standard_output_is_console() && begin_key_wait();
    close_dialogue(std::cout, std::cerr, outcome);
    if (waiting) {
        if (outcome.output_written) {
            read_key();
        }
        end_key_wait();
    }
    return outcome.all_numbers_read && outcome.output_written ? EXIT_SUCCESS : EXIT_FAILURE;
}
