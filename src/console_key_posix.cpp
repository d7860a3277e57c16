// The key wait on a POSIX terminal.  The key is read from the controlling
// terminal, not from standard input, so that it works with standard input
// redirected and is not ended by what is left of the last line of numbers.
//
// While the program waits, the terminal is in a key mode of its own: no
// echo, no line editing, and no signals from the keyboard, so that Ctrl-C
// and Ctrl-Z end the wait as any other key does.  The user's settings go
// back on every way out: after the key, before a stop (the key mode comes
// back once the program is in the foreground again), and before a signal
// that ends the program.
//
// The program is a job of a job-control shell, and the terminal decides
// what a job may do.  The signal handlers only record what came; the
// terminal is read and changed in ordinary code.  The caught signals are
// blocked but where the program sleeps (ppoll) or makes a call on the
// terminal, so that none is missed and each is acted on between two steps
// of the wait, never in the middle of one.  Each change of the settings and
// each read is made with SIGTTIN and SIGTTOU let in at their default
// action: a job in the background is then stopped by the terminal itself,
// atomically, instead of looking at the foreground and acting on what it
// saw a moment ago.  A stop sent to the program is left pending and
// watched (see stop_watch.hpp), so that the kernel takes it, or drops it
// for a continue that came since.  Well-known pagers and editors work
// this way: flags set in the handlers, the work done in the main loop.

#include "console_key.hpp"
#include "key_form.hpp"
#include "stop_watch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A key that has begun, such as an arrow key's ESC `[`, has the rest of its
// bytes on the way: they may come late over a slow link or on a loaded
// machine, and are waited for this long at most.
constexpr std::chrono::milliseconds rest_of_key{1000};

// ESC alone is a key, and it is also the first byte of every arrow and
// function key, whose other bytes come right after it.  Only this pause
// tells the two apart; it is the one timing in the wait, since every other
// key ends it as soon as its bytes are whole.
constexpr std::chrono::milliseconds lone_escape{100};

// What follows the key at once (a paste) is dropped until the terminal has
// been quiet this long; see drop_what_follows_the_key.  The pause to cover
// is the one between two pieces of a paste: the terminal that sends it
// waits for room in the input buffer and has to be run again to fill it.
// That takes well under a millisecond on an idle machine; with the sender
// at nice 19 and every core busy it was seen to reach 210 ms, and 100 and
// 200 ms let a paste's tail through now and then there, 250 ms never.
// Only a paste waits for it: a key with nothing behind it ends at once.
constexpr std::chrono::milliseconds quiet_after_paste{250};

// The most of a paste read at once: the size of Linux's line discipline's
// input buffer, so that one read empties it.
constexpr std::size_t paste_piece = 4096;

// Signal numbers run from 1 to SIGRTMAX, which is below NSIG.
constexpr int signal_limit = NSIG;

// What the handlers record, and all they do: for each signal, when it last
// came, counted in arrivals.  The handlers run one at a time (each blocks
// all the others), and only while the program sleeps in ppoll or lets the
// signals in on purpose.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::array<volatile std::sig_atomic_t, signal_limit> arrived_at{};
volatile std::sig_atomic_t arrivals = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" {
// sigaction takes a function with C language linkage; with it, a function
// is one symbol for the whole program even in an unnamed namespace, so the
// handler is static as well, this file's own.
static void record_arrival(int signal_number) {
    arrivals = arrivals + 1;
    arrived_at[static_cast<std::size_t>(signal_number)] = arrivals;
}

// For a signal that only has to interrupt a call.
static void note_nothing(int /*signal_number*/) {}
}

std::sig_atomic_t arrival_of(int signal_number) {
    return arrived_at[static_cast<std::size_t>(signal_number)];
}

// What the three steps of the wait share: the terminal, the user's settings
// and the key mode made from them, and the signals as the program found
// them.
struct key_wait_state {
    int terminal = -1;
    termios user{};
    termios key_mode{};  // as the terminal gives it back once set
    bool key_mode_known = false;
    std::array<struct sigaction, signal_limit> earlier_actions{};
    sigset_t caught{};    // taken in by the recorder
    sigset_t watched{};   // stops left pending, at their default action, and watched
    int stop_watch = -1;  // readable while one of them is pending
    sigset_t at_start{};  // the signal mask the program came with
    sigset_t working{};   // that, with every caught or watched signal blocked
    bool can_stop = false;
    pid_t self = 0;
    std::sig_atomic_t acted_on = 0;  // arrivals up to this one are dealt with
};

// The three steps of the wait, around "Press Enter", share it; it lives for
// the wait, and the handlers do not reach it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
key_wait_state state;

bool is_stop_signal(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// The stops that the terminal itself sends a job in the background.
bool is_terminal_stop(int signal_number) {
    return signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// Signals that no program can catch, and those whose default leaves the
// process running: the wait has nothing to do for them.
bool leaves_the_wait_alone(int signal_number) {
    return signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGCHLD ||
           signal_number == SIGURG || signal_number == SIGWINCH;
}

// Every other signal ends the program unless caught, but for the stops and
// the continue after them.
bool ends_the_program(int signal_number) {
    return !leaves_the_wait_alone(signal_number) && !is_stop_signal(signal_number) &&
           signal_number != SIGCONT;
}

void set_signal_mask(const sigset_t& mask) { ::sigprocmask(SIG_SETMASK, &mask, nullptr); }

sigset_t mask_without(sigset_t mask, std::initializer_list<int> signal_numbers) {
    for (const int signal_number : signal_numbers) {
        ::sigdelset(&mask, signal_number);
    }
    return mask;
}

// Where the program sleeps, every caught signal comes in but those that
// were blocked when it started.  The stops of the terminal and the continue
// always come in, as the wait needs them to follow its job; the watched
// stops stay out, pending.
sigset_t sleeping_mask() {
    sigset_t mask = mask_without(state.at_start, {SIGTTIN, SIGTTOU, SIGCONT});
    for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        if (::sigismember(&state.watched, signal_number) == 1) {
            ::sigaddset(&mask, signal_number);
        }
    }
    return mask;
}

// Every signal found in the system but those the wait leaves alone, from 1
// to SIGRTMAX, skipping the ones that the C library keeps for itself (where
// sigaction refuses them).  Those are left to it: glibc keeps signals 32
// and 33 (below SIGRTMIN) for the cancellation of its threads and for
// setuid() and the like across threads, and catching them behind its back
// through the raw system call would break both.  So one of them sent to
// the program by hand (`kill -32`) ends it with the key mode left on, as
// it would end any program that reads keys.  A signal that was ignored when the program
// started (nohup) stays ignored; the continue, and the stops of the
// terminal, are caught all the same, since the wait follows its job by them.
// Where the system can watch a pending stop, the stops the program can take
// are not caught at all, but blocked and watched (see stop_watch.hpp).
// The signals are blocked before the first handler goes in.
void catch_signals() {
    ::sigprocmask(SIG_BLOCK, nullptr, &state.at_start);
    std::array<bool, signal_limit> found{};
    for (int signal_number = 1; signal_number <= SIGRTMAX && signal_number < signal_limit;
         ++signal_number) {
        const auto at = static_cast<std::size_t>(signal_number);
        found[at] = !leaves_the_wait_alone(signal_number) &&
                    ::sigaction(signal_number, nullptr, &state.earlier_actions[at]) == 0;
    }
    // A job waits for the foreground by being stopped, which it cannot be
    // with SIGTTIN or SIGTTOU ignored or blocked.
    constexpr std::array terminal_stops{SIGTTIN, SIGTTOU};
    const auto ignored = [](int signal_number) {
        return state.earlier_actions[static_cast<std::size_t>(signal_number)].sa_handler == SIG_IGN;
    };
    state.can_stop =
        std::none_of(terminal_stops.begin(), terminal_stops.end(), [&ignored](int signal_number) {
            return ignored(signal_number) || ::sigismember(&state.at_start, signal_number) == 1;
        });
    ::sigemptyset(&state.watched);
    if (!ignored(SIGTSTP) && ::sigismember(&state.at_start, SIGTSTP) != 1) {
        ::sigaddset(&state.watched, SIGTSTP);
    }
    if (state.can_stop) {
        ::sigaddset(&state.watched, SIGTTIN);
        ::sigaddset(&state.watched, SIGTTOU);
    }
    state.stop_watch = open_stop_watch(state.watched);
    if (state.stop_watch < 0) {
        ::sigemptyset(&state.watched);
    }
    ::sigemptyset(&state.caught);
    for (int signal_number = 1; signal_number <= SIGRTMAX && signal_number < signal_limit;
         ++signal_number) {
        const auto at = static_cast<std::size_t>(signal_number);
        if (!found[at] || ::sigismember(&state.watched, signal_number) == 1) {
            continue;
        }
        const bool followed = signal_number == SIGCONT || is_terminal_stop(signal_number);
        if (state.earlier_actions[at].sa_handler != SIG_IGN || followed) {
            ::sigaddset(&state.caught, signal_number);
        }
    }
    sigset_t blocked = state.caught;
    for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        if (::sigismember(&state.watched, signal_number) == 1) {
            ::sigaddset(&blocked, signal_number);
        }
    }
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::sigprocmask(SIG_BLOCK, nullptr, &state.working);
    struct sigaction recorder {};
    recorder.sa_handler = record_arrival;
    recorder.sa_mask = state.caught;
    recorder.sa_flags = 0;  // no SA_RESTART: a call that a signal interrupts says so
    for (int signal_number = 1; signal_number < signal_limit; ++signal_number) {
        if (::sigismember(&state.caught, signal_number) == 1) {
            ::sigaction(signal_number, &recorder, nullptr);
        }
    }
    state.acted_on = arrivals;
}

void restore_signals() {
    for (int signal_number = 1; signal_number < signal_limit; ++signal_number) {
        if (::sigismember(&state.caught, signal_number) == 1) {
            ::sigaction(signal_number,
                        &state.earlier_actions[static_cast<std::size_t>(signal_number)], nullptr);
        }
    }
    ::sigemptyset(&state.caught);
    set_signal_mask(state.at_start);
}

// How a call on the terminal went.
enum class attempt {
    done,
    interrupted,  // by a signal: what came is acted on, then it is tried again
    failed,       // the terminal hung up, or no shell is left to continue the job
};

// Makes `call`, a change of the terminal or a read of it, with SIGTTIN and
// SIGTTOU let in, so that the terminal itself decides, atomically, whether
// a job in the background may make it.  At their default action the
// terminal stops the job, and the call is made again once it is continued;
// where the job cannot stop, their recorder takes the signal, and the call
// fails with EINTR having changed nothing.  An orphaned job, which no shell
// can continue, is refused with EIO.  (With the two blocked or ignored, the
// terminal would let a job in the background change the shell's settings.)
// The caught signals come in too, so that a job stopped here still ends at
// `kill %1`: the call then fails with EINTR, and what came is acted on.
template <typename Call>
attempt as_a_job(Call call) {
    set_signal_mask(mask_without(sleeping_mask(), {SIGTTIN, SIGTTOU}));
    const bool done = call() >= 0;
    const int error = errno;
    set_signal_mask(state.working);
    if (done) {
        return attempt::done;
    }
    return error == EINTR ? attempt::interrupted : attempt::failed;
}

bool same_settings(const termios& one, const termios& other) {
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag &&
           one.c_cflag == other.c_cflag && one.c_lflag == other.c_lflag &&
           std::equal(std::begin(one.c_cc), std::end(one.c_cc), std::begin(other.c_cc)) &&
           ::cfgetispeed(&one) == ::cfgetispeed(&other) &&
           ::cfgetospeed(&one) == ::cfgetospeed(&other);
}

std::optional<termios> current_settings() {
    termios settings{};
    if (::tcgetattr(state.terminal, &settings) != 0) {
        return std::nullopt;
    }
    return settings;
}

bool holds_key_mode() {
    const std::optional<termios> now = current_settings();
    return state.key_mode_known && now && same_settings(*now, state.key_mode);
}

termios key_mode_of(const termios& user) {
    termios key = user;
    key.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    key.c_iflag &= ~static_cast<tcflag_t>(IXON);
    key.c_cc[VMIN] = 1;
    key.c_cc[VTIME] = 0;
    return key;
}

// Sets the key mode, in the foreground only.  The user's settings are read
// there each time, so that what the user changed while the job was stopped
// is what goes back at the end; in the background they would be the
// shell's.  What the terminal holds is the key mode itself where the shell
// put the job's last settings back: then the user's are those read before.
// `fresh` drops what was typed before (the first time, before "Press Enter"
// is written); what was typed after a continue may be the key.
attempt take_terminal(bool fresh) {
    // A change that changes nothing, but that the terminal refuses to a job
    // in the background.
    attempt result = as_a_job([] { return ::tcsetpgrp(state.terminal, ::getpgrp()); });
    if (result != attempt::done) {
        return result;
    }
    const std::optional<termios> now = current_settings();
    if (!now) {
        return attempt::failed;
    }
    if (!state.key_mode_known || !same_settings(*now, state.key_mode)) {
        state.user = *now;
    }
    const termios key = key_mode_of(state.user);
    result = as_a_job([&key] { return ::tcsetattr(state.terminal, TCSANOW, &key); });
    if (result == attempt::done && fresh) {
        result = as_a_job([] { return ::tcflush(state.terminal, TCIFLUSH); });
    }
    const std::optional<termios> set = current_settings();
    if (set) {
        state.key_mode = *set;
        state.key_mode_known = true;
    }
    return result;
}

// Drops what was typed, where the program has the foreground: the terminal
// refuses the flush to a job in the background and sends it SIGTTOU, which
// here only interrupts the call, so that this never stops the program.
void flush_in_the_foreground() {
    struct sigaction interrupt {};
    interrupt.sa_handler = note_nothing;
    ::sigemptyset(&interrupt.sa_mask);
    struct sigaction before {};
    ::sigaction(SIGTTOU, &interrupt, &before);
    set_signal_mask(mask_without(state.working, {SIGTTOU}));
    ::tcflush(state.terminal, TCIFLUSH);
    set_signal_mask(state.working);
    ::sigaction(SIGTTOU, &before, nullptr);
}

// Puts the user's settings back where the terminal still holds the key
// mode, and drops what was typed for the key (the rest of a paste, keys
// typed ahead); input is flushed, output never waited for.  Where the
// terminal holds other settings (the shell's, once it has taken the
// terminal back), they are left alone.  This runs with SIGTTOU blocked, so
// that it is made even where the job has just lost the foreground, and an
// orphaned job, which no shell would continue, is never stopped by it.
// Where a shell has put the user's settings back under the running job
// (bringing it to the foreground sends it no continue), what was typed is
// still the job's while it has the foreground: it is dropped there, and the
// terminal refuses the flush to a job in the background.
void give_back_terminal() {
    if (holds_key_mode()) {
        ::tcflush(state.terminal, TCIFLUSH);
        ::tcsetattr(state.terminal, TCSANOW, &state.user);
    } else {
        flush_in_the_foreground();
    }
}

bool continued_since(std::sig_atomic_t arrival) { return arrival_of(SIGCONT) > arrival; }

// Whether a continue has been sent and not yet taken in: it is blocked
// here, so it is seen from the instant it is sent.
bool continue_pending() {
    sigset_t pending{};
    ::sigpending(&pending);
    return ::sigismember(&pending, SIGCONT) == 1;
}

// Stops the program as `stop_signal` would, the user's settings back on the
// terminal first, unless a continue has come since the stop (a supervisor's
// stop and continue back to back).  The stop is sent again, blocked, and
// then let in: a continue that comes after it takes it back, as the kernel
// does.  Sending a stop drops a continue that is pending, and that
// continue would have nothing left to resume: so the continue, blocked, is
// looked for right before the stop is sent.  Between the look and the
// sending lie the return from one system call and the entry to the next,
// where a continue sent at that very instant would still be lost: a window
// that no POSIX call closes, since a program cannot take a stop in without
// taking it off the kernel's queue.
void stop_for(int stop_signal) {
    const std::sig_atomic_t arrival = arrival_of(stop_signal);
    give_back_terminal();
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction ours {};
    ::sigaction(stop_signal, &by_default, &ours);
    if (!continued_since(arrival) && !continue_pending()) {
        ::kill(state.self, stop_signal);
        set_signal_mask(mask_without(state.working, {stop_signal}));  // stopped here
        set_signal_mask(state.working);
    }
    ::sigaction(stop_signal, &ours, nullptr);
}

// Ends the program as `signal_number` would, the user's settings back on the
// terminal first: with its earlier action (the default) back in place, the
// signal raised again ends it as it is let in.  It is let in alone: a
// signal that came after it, let in with it, would come in first where
// its number is lower (the kernel hands pending signals over by number,
// not by time).  A signal that was blocked when the program started stays
// blocked; where it does not end the program, the rest goes back as well.
void end_as(int signal_number) {
    give_back_terminal();
    ::sigaction(signal_number, &state.earlier_actions[static_cast<std::size_t>(signal_number)],
                nullptr);
    ::raise(signal_number);  // pending, as it is blocked here
    if (::sigismember(&state.at_start, signal_number) != 1) {
        set_signal_mask(mask_without(state.working, {signal_number}));  // it comes in here
    }
    restore_signals();
}

bool in_foreground() { return ::tcgetpgrp(state.terminal) == ::getpgrp(); }

// What to do after the signals that came.
enum class next_step { go_on, take_terminal, give_up };

// The latest stop that came since the last look, if any.
int latest_stop() {
    int latest = 0;
    for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        if (arrival_of(signal_number) > state.acted_on &&
            (latest == 0 || arrival_of(signal_number) > arrival_of(latest))) {
            latest = signal_number;
        }
    }
    return latest;
}

// A watched stop that has come and is still pending, if any.
int pending_watched_stop() {
    sigset_t pending{};
    ::sigpending(&pending);
    for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        if (::sigismember(&state.watched, signal_number) == 1 &&
            ::sigismember(&pending, signal_number) == 1) {
            return signal_number;
        }
    }
    return 0;
}

// Lets a watched stop in, the user's settings back on the terminal first:
// at its default action it stops the program here, unless a continue has
// taken it back meanwhile, as the kernel decides.  An orphaned job, which
// no shell would continue, is not stopped.
void take_watched_stop(int stop_signal) {
    give_back_terminal();
    set_signal_mask(mask_without(state.working, {stop_signal}));  // stopped here
    set_signal_mask(state.working);
}

// Of the signals that end the program and came since the last look, the
// one that came first, or 0.
int first_fatal_signal() {
    int first = 0;
    for (int signal_number = 1; signal_number < signal_limit; ++signal_number) {
        if (ends_the_program(signal_number) && arrival_of(signal_number) > state.acted_on &&
            (first == 0 || arrival_of(signal_number) < arrival_of(first))) {
            first = signal_number;
        }
    }
    return first;
}

// Ends the program where a signal that ends it has come; false where none
// has (or, blocked when the program started, it did not end it).  Signals
// that came while they were blocked come in at the next call on the
// terminal or the next sleep, which they interrupt.
bool ended_by_a_signal() {
    const int first = first_fatal_signal();
    if (first == 0) {
        return false;
    }
    end_as(first);
    return true;
}

next_step act_on_signals() {
    if (ended_by_a_signal()) {
        return next_step::give_up;
    }
    bool stopped = false;
    for (int stop_signal = pending_watched_stop(); stop_signal != 0;
         stop_signal = pending_watched_stop()) {
        take_watched_stop(stop_signal);
        stopped = true;
        if (ended_by_a_signal()) {  // `kill %1` sends a stopped job its signal, then a continue
            return next_step::give_up;
        }
    }
    next_step next =
        stopped || continued_since(state.acted_on) ? next_step::take_terminal : next_step::go_on;
    const int stop_signal = latest_stop();
    if (stop_signal != 0 && !continued_since(arrival_of(stop_signal))) {
        // A stop that the user asks for is taken; one that the terminal
        // sends is a wait for the foreground, which needs a job that can stop.
        if (state.can_stop || stop_signal == SIGTSTP) {
            stop_for(stop_signal);
            next = next_step::take_terminal;
        } else if (is_terminal_stop(stop_signal) && !in_foreground()) {
            next = next_step::give_up;  // in the background, and it cannot wait there
        }
    }
    state.acted_on = arrivals;
    return next;
}

// Takes the terminal, following the job through the stops on the way.
bool take_terminal_as_a_job(bool fresh) {
    for (;;) {
        const next_step next = act_on_signals();
        if (next == next_step::give_up) {
            return false;
        }
        const attempt result = take_terminal(fresh);
        if (result != attempt::interrupted) {
            return result == attempt::done;
        }
    }
}

// What came while the program slept.
enum class wake {
    ready,       // the descriptor is ready: a byte to read, or room to write
    pause_over,  // the deadline has passed
    signal,      // a signal came (a watched stop included): it is acted on next
    failed,      // ppoll itself failed
    given_up,    // the wait is over: a signal ends the program, or the job cannot wait
};

// Sleeps until `descriptor` is ready for `events`, until `deadline` where
// one is given, or until a signal comes (a watched stop included), letting
// in the caught signals meanwhile.
wake wait_for(int descriptor, short events,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::array<pollfd, 2> watch{pollfd{descriptor, events, 0},
                                pollfd{state.stop_watch, POLLIN, 0}};
    const nfds_t count = state.stop_watch >= 0 ? 2 : 1;
    const sigset_t let_in = sleeping_mask();
    int ready = 0;
    if (!deadline) {
        ready = ::ppoll(watch.data(), count, nullptr, &let_in);
    } else {
        const auto left =
            std::max(std::chrono::nanoseconds{0},
                     std::chrono::nanoseconds{*deadline - std::chrono::steady_clock::now()});
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec pause{static_cast<std::time_t>(seconds.count()),
                             static_cast<long>((left - seconds).count())};
        ready = ::ppoll(watch.data(), count, &pause, &let_in);
    }
    if (ready > 0) {
        return watch[1].revents != 0 ? wake::signal : wake::ready;
    }
    if (ready == 0) {
        return wake::pause_over;
    }
    return errno == EINTR ? wake::signal : wake::failed;
}

// Sleeps as wait_for() does, in the key mode and in the foreground: the
// signals that came are acted on first, and the terminal is taken again
// after a stop, where a shell has put other settings on it (a shell that
// brings a running job to the foreground sends it no continue, and may
// have put its own settings on meanwhile), or in any case with `retake`.
wake sleep_in_key_mode(int descriptor, short events,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       bool retake) {
    const next_step next = act_on_signals();
    if (next == next_step::give_up) {
        return wake::given_up;
    }
    if ((retake || next == next_step::take_terminal || !holds_key_mode()) &&
        !take_terminal_as_a_job(false)) {
        return wake::given_up;
    }
    if (arrivals != state.acted_on) {
        return wake::signal;  // a signal came during a change of the settings
    }
    return wait_for(descriptor, events, deadline);
}

// Waits until standard output, the terminal, has room for "Press Enter".
// From the key mode on, the caught signals are blocked but where the wait
// sleeps or makes a call on the terminal; a write to a terminal that has
// stopped reading (a stalled link, a frozen emulator) would hold them all
// for as long as it blocks, and then let in the lowest-numbered first.
// So the wait sleeps here first, with the signals let in and acted on as
// in the read.  A terminal polls writable once it takes output again
// (Linux's line discipline: fewer than 256 bytes waiting in the driver,
// and room for more), so that the short write that follows blocks, if at
// all, only while the terminal reads; and the key mode has flow control
// off, so that Ctrl-S cannot stop the output in between.  False where the
// wait is over meanwhile.
bool wait_for_room_to_write() {
    for (;;) {
        const wake woken = sleep_in_key_mode(STDOUT_FILENO, POLLOUT, std::nullopt, false);
        if (woken != wake::signal) {
            return woken != wake::given_up;  // ready, or hung up: the write tells
        }
    }
}

// How far reading has come.
enum class read_step { bytes, nothing, over };

// Reads what the terminal holds, as much as `bytes` takes; `count` says
// how much came.
read_step read_bytes(std::span<unsigned char> bytes, std::size_t& count) {
    ssize_t got = 0;
    const attempt result = as_a_job([&bytes, &got] {
        got = ::read(state.terminal, bytes.data(), bytes.size());
        return static_cast<int>(got);
    });
    if (result == attempt::done) {
        count = static_cast<std::size_t>(got);
        return got > 0 ? read_step::bytes : read_step::over;  // 0: the terminal hung up
    }
    // Nothing there after all (EAGAIN: the terminal is no longer in the key
    // mode), or a signal came: the loop looks again.
    return result == attempt::interrupted || errno == EAGAIN ? read_step::nothing : read_step::over;
}

// Whether the terminal has input that has come and not been read.
bool input_waiting() {
    pollfd watch{state.terminal, POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0;
}

// A paste, or keys typed ahead, may come right behind the key.  A large
// paste comes in pieces, as fast as the terminal's input buffer (a few
// KiB) makes room for them, and the terminal that sends it may be slow to
// fill that room: flushed once, the rest would reach the shell, which
// runs the command lines in it.  So where more input is there the moment
// the key is whole, it is read and dropped until the terminal has been
// quiet for a while: a key with nothing behind it ends the wait at once.
// The signals come in meanwhile, as in the read.
void drop_what_follows_the_key() {
    if (!input_waiting()) {
        return;
    }
    std::array<unsigned char, paste_piece> dropped{};
    auto quiet_until = std::chrono::steady_clock::now() + quiet_after_paste;
    bool retake = false;
    for (;;) {
        const wake woken = sleep_in_key_mode(state.terminal, POLLIN, quiet_until, retake);
        retake = false;
        if (woken == wake::signal) {
            continue;
        }
        if (woken != wake::ready) {
            return;  // quiet for long enough, or the wait is over
        }
        std::size_t count = 0;
        const read_step step = read_bytes(dropped, count);
        if (step == read_step::over) {
            return;
        }
        if (step == read_step::nothing) {
            retake = true;
            continue;
        }
        quiet_until = std::chrono::steady_clock::now() + quiet_after_paste;
    }
}

// A shell without job control (a script, or the subshell of
// `(matrix-traversal < rows &)`) starts a command with `&` with SIGINT and
// SIGQUIT ignored, as POSIX has it.  Nobody can bring such a job to the
// foreground, and its shell may take the terminal back at any moment, the
// key mode still on: it does not wait for a key.
bool started_in_the_background_of_a_shell_without_job_control() {
    struct sigaction interrupt {};
    struct sigaction quit {};
    return ::sigaction(SIGINT, nullptr, &interrupt) == 0 &&
           ::sigaction(SIGQUIT, nullptr, &quit) == 0 && interrupt.sa_handler == SIG_IGN &&
           quit.sa_handler == SIG_IGN;
}

}  // namespace

// Standard output is the console only where it is the controlling terminal,
// whose keys the wait reads: on another terminal (`> /dev/pts/4`, another
// window) "Press Enter" asks someone whose key would never be read.
// tcgetsid() answers only for the caller's controlling terminal (ENOTTY
// for any other, as POSIX has it), with the session it belongs to: that
// one call tells both, and the session compared also turns away the
// master side of another pseudo-terminal, for which Linux answers with the
// session on its other side.  Comparing devices instead would need the
// controlling terminal's own device, which /dev/tty does not give (fstat
// of it shows /dev/tty itself), and on Linux only /proc has it.
bool standard_output_is_console() {
    return ::isatty(STDOUT_FILENO) == 1 && ::tcgetsid(STDOUT_FILENO) == ::getsid(0);
}

bool begin_key_wait() {
    if (started_in_the_background_of_a_shell_without_job_control()) {
        return false;
    }
    // Non-blocking, so that a read never waits in the line mode that a shell
    // may have put back: the wait sleeps in ppoll only.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic by POSIX.
    state.terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (state.terminal < 0) {
        return false;  // no controlling terminal: nobody to press a key
    }
    state.self = ::getpid();
    catch_signals();
    if (take_terminal_as_a_job(true) && wait_for_room_to_write()) {
        return true;
    }
    end_key_wait();
    return false;
}

// Reads one key whole, as its bytes say, so that nothing of it is echoed or
// left for the shell afterwards; then drops what follows it at once.
// Before each sleep the terminal must hold the key mode (see
// sleep_in_key_mode).
void read_key() {
    std::array<unsigned char, longest_key> bytes{};
    std::size_t size = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool retake = false;
    for (;;) {
        const wake woken = sleep_in_key_mode(state.terminal, POLLIN, deadline, retake);
        retake = false;
        if (woken == wake::signal) {
            continue;
        }
        if (woken != wake::ready) {
            return;  // the pause after ESC, or the bound of a begun key, is over
        }
        std::size_t count = 0;
        const read_step step = read_bytes(std::span{bytes}.subspan(size, 1), count);
        if (step == read_step::over) {
            return;
        }
        if (step == read_step::nothing) {
            retake = true;
            continue;
        }
        ++size;
        const key_state progress = key_progress({bytes.data(), size});
        if (progress == key_state::whole) {
            drop_what_follows_the_key();
            return;
        }
        deadline = std::chrono::steady_clock::now() +
                   (progress == key_state::escape_alone ? lone_escape : rest_of_key);
    }
}

void end_key_wait() {
    // A signal that came during the last read (the hangup with the
    // terminal's end) ends the program as it would.
    ended_by_a_signal();
    give_back_terminal();
    restore_signals();
    if (state.stop_watch >= 0) {
        ::close(state.stop_watch);
    }
    ::close(state.terminal);
    state = key_wait_state{};
}
