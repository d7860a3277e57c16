// The signals of the POSIX key wait: which are caught, which are watched,
// which are left alone; the signal masks the wait runs under; the watch on
// a pending stop; and the news of what came, which the handler stores and
// the wait reads.  See console_key_posix.cpp for what the wait does with
// each kind.
#pragma once

#include <array>
#include <csignal>

// Fails only for a `how` that this code never passes: the result is
// dropped here, once.
inline void set_signal_mask(const sigset_t& mask) {
    (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// The stops: the one the user asks for (Ctrl-Z, `kill -TSTP`) and those
// that the terminal sends a job in the background that reads it (SIGTTIN)
// or changes its settings (SIGTTOU).
inline bool is_stop_signal(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

inline bool is_terminal_stop(int signal_number) {
    return signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// What came since the wait last looked.  The kernel itself drops a pending
// stop for a continue sent after it, and a pending continue for a stop, so
// that the latest of the two is all that is left to know.
struct signal_news {
    int fatal = 0;           // the first signal that ends the program, 0 where none came
    bool continued = false;  // a SIGCONT
    int stop = 0;            // a caught stop that no continue has taken back since, or 0

    [[nodiscard]] bool any() const { return fatal != 0 || continued || stop != 0; }
};

// The wait's signals, from set-up to putting back: one object for the
// length of the wait.  Constructed, it has blocked every signal it catches
// or watches, put its handler in, and opened the watch on pending stops;
// destroyed, it has put back every earlier action and the signal mask that
// the program came with.
class wait_signals {
public:
    wait_signals();
    ~wait_signals();
    wait_signals(const wait_signals&) = delete;
    wait_signals& operator=(const wait_signals&) = delete;
    wait_signals(wait_signals&&) = delete;
    wait_signals& operator=(wait_signals&&) = delete;

    // Whether the job can wait for the foreground by being stopped: not
    // where SIGTTIN or SIGTTOU was ignored or blocked when it started.
    [[nodiscard]] bool can_stop() const { return stoppable; }

    // The masks by purpose.  `working`: the wait's own code, every caught
    // or watched signal blocked, so that none comes in the middle of a
    // step.  `sleeping`: in ppoll, where the caught signals come in (but
    // those blocked when the program started), and the watched stops stay
    // out, pending.  The third, for a call on the terminal, is
    // terminal_decides' (below).
    [[nodiscard]] const sigset_t& working() const { return working_mask; }
    [[nodiscard]] const sigset_t& sleeping() const { return sleeping_mask; }

    // A descriptor that polls readable while a watched stop is pending, -1
    // where this system has none (the stops are caught instead).
    [[nodiscard]] int stop_watch() const { return watch_descriptor; }

    // What came since the last call, and forgotten with it.  Read in the
    // working mask, where the handler cannot run.
    [[nodiscard]] static signal_news take_news();
    // Whether anything came since the last take_news().
    [[nodiscard]] static bool news_waiting();

    // A watched stop that is pending, or 0.
    [[nodiscard]] int pending_watched_stop() const;
    // Lets that stop in at its default action: the kernel stops the
    // program here, or does not where a continue has taken it back.
    void take_watched_stop(int stop_signal) const;
    // Stops the program as a caught `stop_signal` would: sent again at its
    // default action, unless a continue is pending (see the .cpp).
    void stop_as(int stop_signal) const;
    // Raises `signal_number` again at its earlier action and lets it in
    // alone (see the .cpp): at the default action of a fatal signal, the
    // program ends here.
    void raise_alone(int signal_number) const;

private:
    friend class terminal_decides;

    std::array<struct sigaction, NSIG> earlier_actions{};  // as the program found them
    struct sigaction store {};                             // the handler's action
    sigset_t at_start{};  // the signal mask that the program came with
    sigset_t caught{};    // taken in by the handler
    sigset_t watched{};   // stops left pending at their default action, and watched
    sigset_t working_mask{};
    sigset_t sleeping_mask{};
    sigset_t terminal_call_mask{};
    int watch_descriptor = -1;
    bool stoppable = false;
};

// While it lives, SIGTTOU only interrupts a call: one that the terminal
// refuses to a job in the background fails with EINTR instead of stopping
// the program.
class terminal_stop_as_interrupt {
public:
    explicit terminal_stop_as_interrupt(const wait_signals& of_the_wait);
    ~terminal_stop_as_interrupt();
    terminal_stop_as_interrupt(const terminal_stop_as_interrupt&) = delete;
    terminal_stop_as_interrupt& operator=(const terminal_stop_as_interrupt&) = delete;
    terminal_stop_as_interrupt(terminal_stop_as_interrupt&&) = delete;
    terminal_stop_as_interrupt& operator=(terminal_stop_as_interrupt&&) = delete;

private:
    const wait_signals& signals;
    struct sigaction before {};
};

// While it lives, the terminal decides on a call (see as_a_job in
// terminal_job.cpp): the mask for a call on the terminal is in, and where
// the job can stop, SIGTTIN and SIGTTOU are at their default action even
// without a stop watch, so that the terminal's stops are taken by the
// kernel at once.  Caught and sent again, they would come late: a `fg`
// that sends no continue (bash and zsh send none to a job that runs),
// landing before the sending, would find the job stopping itself in the
// foreground.
class terminal_decides {
public:
    explicit terminal_decides(const wait_signals& of_the_wait);
    ~terminal_decides();
    terminal_decides(const terminal_decides&) = delete;
    terminal_decides& operator=(const terminal_decides&) = delete;
    terminal_decides(terminal_decides&&) = delete;
    terminal_decides& operator=(terminal_decides&&) = delete;

private:
    const wait_signals& signals;
    bool by_default;  // SIGTTIN and SIGTTOU put at their default action here
};
