#include "wait_signals.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include <sys/signalfd.h>

namespace {

// Written by the handler, read and cleared by take_news() in the working
// mask, where the handler cannot run.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t fatal_news = 0;
volatile std::sig_atomic_t continue_news = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" {
// Static as well, since C language linkage would make it one symbol for the
// whole program even in an unnamed namespace.
static void record(int signal_number) {
    if (signal_number == SIGCONT) {
        continue_news = 1;
    } else if (fatal_news == 0) {
        fatal_news = signal_number;
    }
}
}

bool is_stop(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// Signals that nobody can catch, and those whose default leaves the process
// running, which the wait has no reason to take.
bool left_alone(int signal_number) {
    return signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGCHLD ||
           signal_number == SIGURG || signal_number == SIGWINCH;
}

bool is_in(const sigset_t& set, int signal_number) {
    return ::sigismember(&set, signal_number) == 1;
}

// sigaddset and sigdelset fail only for a number that is no signal.
sigset_t with(sigset_t set, int signal_number) {
    (void)::sigaddset(&set, signal_number);
    return set;
}

sigset_t without(sigset_t set, std::initializer_list<int> signal_numbers) {
    for (const int signal_number : signal_numbers) {
        (void)::sigdelset(&set, signal_number);
    }
    return set;
}

sigset_t empty_set() {
    sigset_t set{};
    (void)::sigemptyset(&set);  // cannot fail
    return set;
}

sigset_t current_mask() {
    sigset_t mask{};
    (void)::sigprocmask(SIG_BLOCK, nullptr, &mask);  // only reads it
    return mask;
}

// sigprocmask fails only for a `how` that this code never passes.
void set_mask(const sigset_t& mask) { (void)::sigprocmask(SIG_SETMASK, &mask, nullptr); }

// For a signal that sigaction has already answered for: it refuses only
// those that are not there or not to be caught.
void set_action(int signal_number, const struct sigaction& action) {
    (void)::sigaction(signal_number, &action, nullptr);
}

std::size_t at(int signal_number) { return static_cast<std::size_t>(signal_number); }

// A signal ignored or blocked when the program started stays so (nohup).
bool held_off(const struct sigaction& action, const sigset_t& at_start, int signal_number) {
    return action.sa_handler == SIG_IGN || is_in(at_start, signal_number);
}

// The stops that the program can take: those not held off.
sigset_t stops_to_watch(const sigset_t& at_start) {
    sigset_t stops = empty_set();
    for (const int stop_signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        struct sigaction action {};
        (void)::sigaction(stop_signal, nullptr, &action);  // only reads it
        if (!held_off(action, at_start, stop_signal)) {
            stops = with(stops, stop_signal);
        }
    }
    return stops;
}

}  // namespace

// Every signal from 1 to SIGRTMAX but the stops and those left alone or
// refused by sigaction: glibc keeps 32 and 33 for its threads, and catching
// them behind its back would break it.  SIGCONT is caught even where it is
// held off, since the wait follows its job by it.  A signalfd polls
// readable while a signal of its set is pending, and only a read would take
// it: the wait never reads it.
wait_signals::wait_signals()
    : at_start{current_mask()},
      caught{empty_set()},
      watched{stops_to_watch(at_start)},
      watch{::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK)},
      stoppable{is_in(watched, SIGTTIN) && is_in(watched, SIGTTOU)} {
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction& earlier = earlier_actions[at(signal_number)];
        if (is_stop(signal_number) || left_alone(signal_number) ||
            ::sigaction(signal_number, nullptr, &earlier) != 0) {
            continue;
        }
        if (!held_off(earlier, at_start, signal_number) || signal_number == SIGCONT) {
            caught = with(caught, signal_number);
        }
    }
    sleeping_mask = at_start;
    working_mask = at_start;
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (is_in(watched, signal_number)) {
            sleeping_mask = with(sleeping_mask, signal_number);
        }
        if (is_in(watched, signal_number) || is_in(caught, signal_number)) {
            working_mask = with(working_mask, signal_number);
        }
    }
    set_mask(working_mask);
    fatal_news = 0;
    continue_news = 0;
    struct sigaction recorder {};
    recorder.sa_handler = record;
    recorder.sa_mask = caught;
    recorder.sa_flags = 0;  // no SA_RESTART: a call that a signal interrupts says so
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (is_in(caught, signal_number)) {
            set_action(signal_number, recorder);
        }
    }
}

// A stop still pending comes in with the mask, the settings already back.
wait_signals::~wait_signals() {
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (is_in(caught, signal_number)) {
            set_action(signal_number, earlier_actions[at(signal_number)]);
        }
    }
    set_mask(at_start);
}

signal_news wait_signals::take_news() {
    const signal_news news{fatal_news, continue_news != 0};
    fatal_news = 0;
    continue_news = 0;
    return news;
}

int wait_signals::pending_stop() const {
    sigset_t pending{};
    (void)::sigpending(&pending);  // fails only for a bad address
    constexpr std::array stops{SIGTSTP, SIGTTIN, SIGTTOU};
    const auto* const found = std::find_if(stops.begin(), stops.end(), [&](int stop_signal) {
        return is_in(watched, stop_signal) && is_in(pending, stop_signal);
    });
    return found != stops.end() ? *found : 0;
}

// An orphaned job, which no shell would continue, is not stopped: the
// kernel drops a terminal stop sent to it.
void wait_signals::take_stop(int stop_signal) const {
    set_mask(without(working_mask, {stop_signal}));
    set_mask(working_mask);
}

// Let in with the others, a signal that came after it would come in first
// where its number is lower (SIGINT after SIGTERM): the kernel hands
// pending signals over by number, not by time.
void wait_signals::raise_alone(int signal_number) const {
    set_action(signal_number, earlier_actions[at(signal_number)]);
    (void)::raise(signal_number);  // to itself, a signal it has: cannot fail
    // cppcheck-suppress unreachableCode ; raise() returns: the signal is blocked
    set_mask(without(working_mask, {signal_number}));
}

bool wait_signals::let_in_for_a_call() const {
    if (pending_stop() != 0) {
        return false;
    }
    set_mask(without(sleeping_mask, {SIGTTOU}));
    if (fatal_news != 0 || continue_news != 0) {
        set_mask(working_mask);
        return false;
    }
    return true;
}

void wait_signals::block() const { set_mask(working_mask); }
