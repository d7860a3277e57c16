// The signals of the key wait: which it catches, which it watches and which
// it leaves alone, the masks it runs under, and the news that its handler
// records for the wait to act on between two of its steps.
#pragma once

#include "owned_descriptor.hpp"

#include <array>
#include <csignal>

// What the handler recorded since the wait last looked.
struct signal_news {
    int fatal = 0;           // the first signal that ends the program, or 0
    bool continued = false;  // a SIGCONT came
};

// From the constructor to the destructor: every signal that ends the
// program caught, and SIGCONT; the stops (SIGTSTP, SIGTTIN, SIGTTOU) that
// the program could take when it started blocked, left at their default
// action and watched; all of them blocked but where the wait lets them in.
// The destructor puts back every earlier action and the signal mask.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): `watch` forbids copies.
class wait_signals {
public:
    wait_signals();
    ~wait_signals();

    // Whether the watch could be opened: false where no descriptor is left.
    [[nodiscard]] bool ready() const { return watch.get() >= 0; }
    // A descriptor that polls readable while a watched stop is pending.
    [[nodiscard]] int stop_watch() const { return watch.get(); }
    // Whether the job can wait for the foreground by being stopped: SIGTTIN
    // and SIGTTOU were neither ignored nor blocked when it started.
    [[nodiscard]] bool can_stop() const { return stoppable; }
    // The mask of the wait's sleep, where the caught signals come in.
    [[nodiscard]] const sigset_t& sleeping() const { return sleeping_mask; }

    // What came since the last call, forgotten with it.
    [[nodiscard]] static signal_news take_news();
    // A watched stop that is pending, or 0.
    [[nodiscard]] int pending_stop() const;
    // Lets `stop_signal`, pending, in: the kernel stops the program here,
    // unless a continue sent since has taken the stop back.
    void take_stop(int stop_signal) const;
    // Raises `signal_number` again at its earlier action and lets it in
    // alone, before any other that came after it: the program ends here.
    [[noreturn]] void raise_alone(int signal_number) const;

    // Around a change that the terminal must refuse to a job in the
    // background: SIGTTOU let in at its default action, so that the
    // terminal stops the job, and the caught signals, so that a stopped
    // call still ends at `kill %1`.  False, having let nothing in, where a
    // watched stop is pending or a caught signal came as they were let in:
    // the wait acts on it first.
    [[nodiscard]] bool let_in_for_a_call() const;
    // Blocks again what let_in_for_a_call() let in.
    void block() const;

private:
    std::array<struct sigaction, NSIG> earlier_actions{};
    sigset_t at_start;  // the mask the program came with
    sigset_t watched;
    owned_descriptor watch;
    bool stoppable;
    sigset_t caught{};
    sigset_t working_mask{};   // everything of the wait's blocked
    sigset_t sleeping_mask{};  // the caught signals let in
};
