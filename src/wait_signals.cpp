#include "wait_signals.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include <sys/signalfd.h>

namespace {

// Written by the handler; read and cleared in the working mask, where the
// handler cannot run.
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

bool news_came() { return fatal_news != 0 || continue_news != 0; }

constexpr std::array stops{SIGTSTP, SIGTTIN, SIGTTOU};

bool is_stop(int signal_number) {
    return std::find(stops.begin(), stops.end(), signal_number) != stops.end();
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

// These fail only for a number that is no signal, or a null set.
sigset_t with(sigset_t set, int signal_number) {
    (void)::sigaddset(&set, signal_number);
    return set;
}

sigset_t without(sigset_t set, int signal_number) {
    (void)::sigdelset(&set, signal_number);
    return set;
}

sigset_t joined(const sigset_t& one, const sigset_t& other) {
    sigset_t set{};
    (void)::sigorset(&set, &one, &other);
    return set;
}

sigset_t empty_set() {
    sigset_t set{};
    (void)::sigemptyset(&set);
    return set;
}

sigset_t full_set() {
    sigset_t set{};
    (void)::sigfillset(&set);
    return set;
}

// sigprocmask fails only for a `how` that this code never passes.
sigset_t set_mask(const sigset_t& mask) {
    sigset_t before{};
    (void)::sigprocmask(SIG_SETMASK, &mask, &before);
    return before;
}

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

sigset_t stops_to_watch(const sigset_t& at_start) {
    sigset_t watched = empty_set();
    for (const int stop_signal : stops) {
        struct sigaction action {};
        (void)::sigaction(stop_signal, nullptr, &action);  // only reads it
        if (!held_off(action, at_start, stop_signal)) {
            watched = with(watched, stop_signal);
        }
    }
    return watched;
}

}  // namespace

// Every signal from 1 to SIGRTMAX but the stops and those left alone or
// refused by sigaction: glibc keeps 32 and 33 for its threads, and catching
// them behind its back would break it.  SIGCONT is caught even where it was
// ignored, since the wait follows its job by it.  Everything is blocked
// while the handler goes in.  A signalfd polls readable while a signal of
// its set is pending, and only a read would take it: the wait never reads it.
wait_signals::wait_signals()
    : at_start{set_mask(full_set())},
      watched{stops_to_watch(at_start)},
      watch{::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK)},
      stoppable{is_in(watched, SIGTTIN) && is_in(watched, SIGTTOU)},
      caught{empty_set()} {
    fatal_news = 0;
    continue_news = 0;
    struct sigaction recorder {};
    recorder.sa_handler = record;
    recorder.sa_mask = full_set();
    recorder.sa_flags = 0;  // no SA_RESTART: a call that a signal interrupts says so
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction& earlier = earlier_actions[at(signal_number)];
        if (is_stop(signal_number) || left_alone(signal_number) ||
            ::sigaction(signal_number, nullptr, &earlier) != 0 ||
            (held_off(earlier, at_start, signal_number) && signal_number != SIGCONT)) {
            continue;
        }
        caught = with(caught, signal_number);
        set_action(signal_number, recorder);
    }
    sleeping_mask = joined(at_start, watched);
    working_mask = joined(sleeping_mask, caught);
    (void)set_mask(working_mask);
}

// A stop still pending comes in with the mask, the settings already back.
wait_signals::~wait_signals() {
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (is_in(caught, signal_number)) {
            set_action(signal_number, earlier_actions[at(signal_number)]);
        }
    }
    (void)set_mask(at_start);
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
    const auto* const found = std::find_if(stops.begin(), stops.end(), [&](int stop_signal) {
        return is_in(watched, stop_signal) && is_in(pending, stop_signal);
    });
    return found != stops.end() ? *found : 0;
}

// An orphaned job, which no shell would continue, is not stopped: the
// kernel drops a terminal stop sent to it.
void wait_signals::take_stop(int stop_signal) const {
    (void)set_mask(without(working_mask, stop_signal));
    (void)set_mask(working_mask);
}

// Let in with the others, a signal that came after it would come in first
// where its number is lower (SIGINT after SIGTERM).  Caught, it was at its
// default action; one that a sanitizer's runtime had taken over may return.
void wait_signals::raise_alone(int signal_number) const {
    set_action(signal_number, earlier_actions[at(signal_number)]);
    (void)::raise(signal_number);  // to itself, a signal it has: cannot fail
    // cppcheck-suppress unreachableCode ; raise() returns: the signal is blocked
    (void)set_mask(without(working_mask, signal_number));
    std::_Exit(128 + signal_number);  // the status a shell gives an end by it
}

bool wait_signals::let_in_for_a_call() const {
    if (pending_stop() != 0) {
        return false;
    }
    (void)set_mask(without(sleeping_mask, SIGTTOU));
    if (news_came()) {
        (void)set_mask(working_mask);
        return false;
    }
    return true;
}

void wait_signals::block() const { (void)set_mask(working_mask); }
