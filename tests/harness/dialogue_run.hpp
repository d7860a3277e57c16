// The dialogue run on a text, both steps as the program runs them, and what
// each step wrote: shared by the unit tests and the fuzz target.
#pragma once

#include "dialogue.hpp"

#include <sstream>
#include <string>

struct dialogue_run {
    dialogue_outcome outcome;
    std::string out;
    std::string err;
    std::string out_before_close;  // what run_dialogue alone wrote
    std::string err_before_close;
};

inline dialogue_run run_on_text(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    dialogue_outcome outcome = run_dialogue(in, out, err);
    const std::string out_before_close = out.str();
    const std::string err_before_close = err.str();
    close_dialogue(out, err, outcome);
    return {outcome, out.str(), err.str(), out_before_close, err_before_close};
}
