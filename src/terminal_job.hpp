// The controlling terminal as the program's job sees it: the descriptor,
// the user's settings and the key mode made from them.  Each change of the
// settings and each read goes through as_a_job (see terminal_job.cpp), so
// that the terminal itself decides what a job in the background may do.
#pragma once

#include "wait_signals.hpp"

#include <cstddef>
#include <optional>
#include <span>

#include <termios.h>

// How a call on the terminal went.
enum class attempt {
    done,
    interrupted,  // by a signal: what came is acted on, then it is tried again
    failed,       // the terminal hung up, or no shell is left to continue the job
};

// How a read went.
enum class read_step {
    bytes,    // some came
    nothing,  // none after all, or a signal came: look again
    over,     // the terminal hung up, or refuses the job for good
};

class terminal_job {
public:
    // The controlling terminal, opened to read the key: -1 where the
    // program has none.
    [[nodiscard]] static int open_controlling_terminal();

    // Takes `opened`, a descriptor opened as above, and closes it at the end.
    terminal_job(int opened, const wait_signals& of_the_wait);
    ~terminal_job();
    terminal_job(const terminal_job&) = delete;
    terminal_job& operator=(const terminal_job&) = delete;
    terminal_job(terminal_job&&) = delete;
    terminal_job& operator=(terminal_job&&) = delete;

    [[nodiscard]] int descriptor() const { return terminal; }

    // Sets the key mode, in the foreground only.  `fresh` drops what was
    // typed before (the first time, before "Press Enter" is written).
    attempt take(bool fresh);
    // Puts the user's settings back, and drops what was typed for the key.
    void give_back() const;
    // Reads what the terminal holds, as much as `bytes` takes; `count`
    // says how much came.
    read_step read(std::span<unsigned char> bytes, std::size_t& count) const;

    // Whether the terminal holds the key mode that take() set.
    [[nodiscard]] bool holds_key_mode() const;
    // Whether the program's process group is the terminal's foreground
    // process group.
    [[nodiscard]] bool in_foreground() const;

private:
    template <typename Call>
    int as_a_job(Call call) const;
    [[nodiscard]] std::optional<termios> current_settings() const;
    void flush_in_the_foreground() const;

    int terminal;
    const wait_signals& signals;
    termios user{};
    termios key_mode{};  // as the terminal gives it back once set
    bool key_mode_known = false;
};
