#include "wait_signals.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include <unistd.h>

#if MATRIX_TRAVERSAL_SIGNALFD
#include <sys/signalfd.h>
#endif

namespace {

// Signal numbers run from 1 to the last one (SIGRTMAX), which is below NSIG.
constexpr int signal_limit = NSIG;

// The news, as the handler stores it and as nothing else writes it but
// take_news(), in the working mask.  The handler runs one at a time (each
// blocks the others) and only while the wait sleeps or makes a call on the
// terminal.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t fatal_news = 0;
volatile std::sig_atomic_t continue_news = 0;
volatile std::sig_atomic_t stop_news = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" {
// sigaction takes a function with C language linkage; with it, a function
// is one symbol for the whole program even in an unnamed namespace, so the
// handlers are static as well, this file's own.
//
// A continue takes back the stop before it, as the kernel's own
// bookkeeping of pending stops and continues does.
static void store_arrival(int signal_number) {
    if (is_stop_signal(signal_number)) {
        stop_news = signal_number;
    } else if (signal_number == SIGCONT) {
        stop_news = 0;
        continue_news = 1;
    } else if (fatal_news == 0) {
        fatal_news = signal_number;
    }
}

// For a signal that only has to interrupt a call.
static void note_nothing(int /*signal_number*/) {}
}

// The signals whose default action is to ignore them, as the system has
// them: Linux's are SIGCHLD, SIGURG and SIGWINCH; the BSDs and macOS add
// SIGINFO (Ctrl-T) and SIGIO, NetBSD SIGPWR, OpenBSD SIGTHR, illumos
// SIGPWR and those of its threads and its JVM.  (SIGCONT, ignored too
// where nothing is stopped, the wait catches.)  Linux has SIGIO and
// SIGPWR as well, but they terminate there.
constexpr std::array ignored_by_default {
    SIGCHLD, SIGURG, SIGWINCH,
#if defined(SIGINFO) && !defined(__linux__)
        SIGINFO,
#endif
#if defined(SIGIO) && (defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || \
                       defined(__OpenBSD__) || defined(__DragonFly__))
        SIGIO,
#endif
#if defined(SIGPWR) && (defined(__NetBSD__) || defined(__sun))
        SIGPWR,
#endif
#if defined(SIGTHR) && defined(__OpenBSD__)
        SIGTHR,
#endif
#ifdef SIGWAITING
        SIGWAITING,
#endif
#ifdef SIGLWP
        SIGLWP,
#endif
#ifdef SIGCANCEL
        SIGCANCEL,
#endif
#ifdef SIGJVM1
        SIGJVM1,
#endif
#ifdef SIGJVM2
        SIGJVM2,
#endif
#ifdef SIGXRES
        SIGXRES,
#endif
};

// Signals that no program can catch, and those whose default leaves the
// process running: the wait has nothing to do for them.
bool leaves_the_wait_alone(int signal_number) {
    return signal_number == SIGKILL || signal_number == SIGSTOP ||
           std::find(ignored_by_default.begin(), ignored_by_default.end(), signal_number) !=
               ignored_by_default.end();
}

// The last signal: SIGRTMAX where the system has real-time signals.
int last_signal() {
#ifdef SIGRTMAX
    return SIGRTMAX;
#else
    return signal_limit - 1;
#endif
}

bool is_in(const sigset_t& set, int signal_number) {
    return ::sigismember(&set, signal_number) == 1;
}

sigset_t with(sigset_t set, std::initializer_list<int> signal_numbers) {
    for (const int signal_number : signal_numbers) {
        (void)::sigaddset(&set, signal_number);  // fails only for a number that is no signal
    }
    return set;
}

sigset_t without(sigset_t set, std::initializer_list<int> signal_numbers) {
    for (const int signal_number : signal_numbers) {
        (void)::sigdelset(&set, signal_number);  // as sigaddset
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

sigset_t pending_signals() {
    sigset_t pending{};
    (void)::sigpending(&pending);  // fails only for a bad address
    return pending;
}

// Puts `action` in for a signal that sigaction has already answered for:
// it refuses only signals that are not there, or not to be caught.
void set_action(int signal_number, const struct sigaction& action,
                struct sigaction* before = nullptr) {
    (void)::sigaction(signal_number, &action, before);
}

// Linux's signalfd polls readable while a signal of its set is pending,
// and only a read of it takes the signal; the wait never reads it.
// Elsewhere POSIX has no way to see a pending signal without taking it.
int open_stop_watch([[maybe_unused]] const sigset_t& stops) {
#if MATRIX_TRAVERSAL_SIGNALFD
    return ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
#else
    return -1;
#endif
}

// A stop sent with kill(2) while the wait was working is pending, and goes
// to the handler as before, so that the settings go back before it stops
// the job.
bool terminal_stop_pending() {
    const sigset_t pending = pending_signals();
    return is_in(pending, SIGTTIN) || is_in(pending, SIGTTOU);
}

}  // namespace

// Every signal found in the system but those the wait leaves alone, from 1
// to the last, skipping the ones that the C library keeps for itself (where
// sigaction refuses them).  Those are left to it: glibc keeps signals 32
// and 33 (below SIGRTMIN) for the cancellation of its threads and for
// setuid() and the like across threads, and catching them behind its back
// through the raw system call would break both.  So one of them sent to
// the program by hand (`kill -32`) ends it with the key mode left on, as
// it would end any program that reads keys.  A signal that was ignored
// when the program started (nohup) stays ignored; the continue, and the
// stops of the terminal, are caught all the same, since the wait follows
// its job by them.  Where a stop watch can be had, the stops the program
// can take are not caught at all, but blocked and watched.  The signals
// are blocked before the handler goes in.
wait_signals::wait_signals() : at_start{current_mask()} {
    std::array<bool, signal_limit> found{};
    for (int signal_number = 1; signal_number <= last_signal() && signal_number < signal_limit;
         ++signal_number) {
        const auto at = static_cast<std::size_t>(signal_number);
        found[at] = !leaves_the_wait_alone(signal_number) &&
                    ::sigaction(signal_number, nullptr, &earlier_actions[at]) == 0;
    }
    const auto ignored = [this](int signal_number) {
        return earlier_actions[static_cast<std::size_t>(signal_number)].sa_handler == SIG_IGN;
    };
    // A stop ignored or blocked from the start never stops the job.
    const auto held_off = [this, &ignored](int signal_number) {
        return ignored(signal_number) || is_in(at_start, signal_number);
    };
    stoppable = !held_off(SIGTTIN) && !held_off(SIGTTOU);
    watched = empty_set();
    if (!held_off(SIGTSTP)) {
        watched = with(watched, {SIGTSTP});
    }
    if (stoppable) {
        watched = with(watched, {SIGTTIN, SIGTTOU});
    }
    watch_descriptor = open_stop_watch(watched);
    if (watch_descriptor < 0) {
        watched = empty_set();
    }
    caught = empty_set();
    for (int signal_number = 1; signal_number < signal_limit; ++signal_number) {
        if (!found[static_cast<std::size_t>(signal_number)] || is_in(watched, signal_number)) {
            continue;
        }
        const bool followed = signal_number == SIGCONT || is_terminal_stop(signal_number);
        if (!ignored(signal_number) || followed) {
            caught = with(caught, {signal_number});
        }
    }
    working_mask = at_start;
    sleeping_mask = without(at_start, {SIGTTIN, SIGTTOU, SIGCONT});
    for (int signal_number = 1; signal_number < signal_limit; ++signal_number) {
        if (is_in(caught, signal_number) || is_in(watched, signal_number)) {
            working_mask = with(working_mask, {signal_number});
        }
        if (is_in(watched, signal_number)) {
            sleeping_mask = with(sleeping_mask, {signal_number});
        }
    }
    terminal_call_mask = without(sleeping_mask, {SIGTTIN, SIGTTOU});
    set_signal_mask(working_mask);
    fatal_news = 0;
    continue_news = 0;
    stop_news = 0;
    store.sa_handler = store_arrival;
    store.sa_mask = caught;
    store.sa_flags = 0;  // no SA_RESTART: a call that a signal interrupts says so
    for (int signal_number = 1; signal_number < signal_limit; ++signal_number) {
        if (is_in(caught, signal_number)) {
            set_action(signal_number, store);
        }
    }
}

wait_signals::~wait_signals() {
    for (int signal_number = 1; signal_number < signal_limit; ++signal_number) {
        if (is_in(caught, signal_number)) {
            set_action(signal_number, earlier_actions[static_cast<std::size_t>(signal_number)]);
        }
    }
    set_signal_mask(at_start);
    if (watch_descriptor >= 0) {
        (void)::close(watch_descriptor);  // a descriptor only polled: close has nothing to lose
    }
}

signal_news wait_signals::take_news() {
    const signal_news news{fatal_news, continue_news != 0, stop_news};
    fatal_news = 0;
    continue_news = 0;
    stop_news = 0;
    return news;
}

bool wait_signals::news_waiting() {
    return fatal_news != 0 || continue_news != 0 || stop_news != 0;
}

int wait_signals::pending_watched_stop() const {
    const sigset_t pending = pending_signals();
    constexpr std::array stops{SIGTSTP, SIGTTIN, SIGTTOU};
    const auto* const found = std::find_if(stops.begin(), stops.end(), [&](int signal_number) {
        return is_in(watched, signal_number) && is_in(pending, signal_number);
    });
    return found != stops.end() ? *found : 0;
}

// An orphaned job, which no shell would continue, is not stopped: the
// kernel drops a terminal stop sent to it.
void wait_signals::take_watched_stop(int stop_signal) const {
    set_signal_mask(without(working_mask, {stop_signal}));  // stopped here
    set_signal_mask(working_mask);
}

// The stop is sent again at its default action, blocked, then let in: a
// continue sent after the sending takes it back, as the kernel does.  But
// sending a stop drops a continue that is pending, and that continue would
// then have nothing left to resume: so the continue is let in to the
// handler while the stop is sent, and where one comes (pending already, or
// in the meantime) the stop is dropped unseen.  Left open is a continue
// sent while the kernel is inside kill(2), before it queues the stop: it
// is dropped with nothing to show for it, a window that no POSIX call
// closes, since a program cannot take a stop in without taking it off the
// kernel's queue.  The stop watch is there to close it.  Called right
// after take_news(), so that a continue is news here.
void wait_signals::stop_as(int stop_signal) const {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction ours {};
    set_action(stop_signal, by_default, &ours);
    set_signal_mask(without(working_mask, {SIGCONT}));
    (void)::kill(::getpid(), stop_signal);  // to itself, a signal it has: cannot fail
    set_signal_mask(working_mask);
    if (continue_news == 0) {
        set_signal_mask(without(working_mask, {stop_signal}));  // stopped here
        set_signal_mask(working_mask);
    } else {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        set_action(stop_signal, ignore);  // drops it, pending
    }
    set_action(stop_signal, ours);
}

// Let in with the others, a signal that came after it would come in first
// where its number is lower (SIGINT after SIGTERM): the kernel hands
// pending signals over by number, not by time.  So it alone is let in,
// while the others stay blocked, and it comes in on the way out of
// sigprocmask.  One that was blocked when the program started stays
// blocked, pending, as it would be without the wait.
void wait_signals::raise_alone(int signal_number) const {
    set_action(signal_number, earlier_actions[static_cast<std::size_t>(signal_number)]);
    // raise(), not kill(getpid()): QEMU's user mode, which runs the arm64
    // build's tests, turns a SIGILL sent to its own process into a SIGSEGV.
    (void)::raise(signal_number);  // to itself, a signal it has: cannot fail; blocked, pending
    // cppcheck-suppress unreachableCode ; raise() returns: the signal is blocked
    if (!is_in(at_start, signal_number)) {
        set_signal_mask(without(working_mask, {signal_number}));  // it comes in here
    }
}

terminal_stop_as_interrupt::terminal_stop_as_interrupt(const wait_signals& of_the_wait)
    : signals{of_the_wait} {
    struct sigaction interrupt {};
    interrupt.sa_handler = note_nothing;
    interrupt.sa_mask = empty_set();
    set_action(SIGTTOU, interrupt, &before);
    set_signal_mask(without(signals.working(), {SIGTTOU}));
}

terminal_stop_as_interrupt::~terminal_stop_as_interrupt() {
    set_signal_mask(signals.working());
    set_action(SIGTTOU, before);
}

terminal_decides::terminal_decides(const wait_signals& of_the_wait)
    : signals{of_the_wait},
      by_default{of_the_wait.stoppable && is_in(of_the_wait.caught, SIGTTOU) &&
                 !terminal_stop_pending()} {
    if (by_default) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        set_action(SIGTTIN, default_action);
        set_action(SIGTTOU, default_action);
    }
    set_signal_mask(signals.terminal_call_mask);
}

terminal_decides::~terminal_decides() {
    set_signal_mask(signals.working_mask);
    if (by_default) {
        set_action(SIGTTIN, signals.store);
        set_action(SIGTTOU, signals.store);
    }
}
