// matrix-traversal: reads a 4 x 5 matrix row by row and prints it read by
// rows beside itself read by columns, then waits for a key.

#include "console.hpp"
#include "dialogue.hpp"

#include <cstdlib>
#include <iostream>

int main() {
    // The standard streams get buffers of their own, so that the error line
    // can quote an offending word as far as it was typed without waiting for
    // more.  The dialogue flushes each prompt and each line itself.
    std::ios::sync_with_stdio(false);
    prepare_standard_input();
    dialogue_outcome outcome = run_dialogue(std::cin, std::cout, std::cerr);
    // At the console the key wait writes "Press Enter" itself, once it has
    // the keyboard, so that a key typed the instant it appears is read, not
    // echoed.  Elsewhere (a file, a pipe), or where the table could not be
    // written, it goes out with the rest, and nobody is asked for a key.
    if (!outcome.output_written || !wait_for_key(press_enter)) {
        close_dialogue(std::cout, std::cerr, outcome);
    }
    return outcome.all_numbers_read && outcome.output_written ? EXIT_SUCCESS : EXIT_FAILURE;
}
