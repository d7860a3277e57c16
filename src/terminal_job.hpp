// The controlling terminal as the program's job sees it: its descriptor,
// the user's settings and the key mode made from them.
#pragma once

#include "owned_descriptor.hpp"
#include "wait_signals.hpp"

#include <cstddef>
#include <span>
#include <string_view>

#include <termios.h>

// How taking the terminal went.
enum class attempt {
    done,
    interrupted,  // a signal came: the wait acts on it, then tries again
    failed,       // hung up, refused for good, or in the background where the job cannot stop
};

// What a read or a write moved, or the errno of one that failed.
struct transfer {
    std::size_t count = 0;
    int error = 0;
};

class terminal_job {
public:
    // Opens the controlling terminal, non-blocking, so that the wait sleeps
    // in ppoll only and never in a read or a write.
    explicit terminal_job(const wait_signals& of_the_wait);

    [[nodiscard]] bool opened() const { return terminal.get() >= 0; }
    [[nodiscard]] int descriptor() const { return terminal.get(); }

    // Sets the key mode from the user's settings as they are now, in the
    // foreground only; `fresh` also drops what was typed until now.
    attempt take(bool fresh);
    // Where the terminal holds the key mode, the user's settings back; then,
    // in the foreground, what was typed dropped.  Never stops the job.
    void give_back() const;
    // Drops what was typed, in the foreground only.
    void drop_typed() const;
    [[nodiscard]] bool in_foreground() const;

    [[nodiscard]] transfer read(std::span<unsigned char> bytes) const;
    [[nodiscard]] transfer write(std::string_view text) const;

private:
    template <typename Call>
    attempt refused_in_the_background_by_a_stop(Call call) const;
    [[nodiscard]] bool holds_key_mode(const termios& settings) const;

    owned_descriptor terminal;
    const wait_signals& signals;
    termios user{};
    bool key_mode_set = false;  // from the first take on, the terminal may hold it
};
