// The key wait on a POSIX terminal.  The key is read from the controlling
// terminal, not from standard input, so that it works with standard input
// redirected and is not ended by what is left of the last line of numbers.
//
// While the program waits, the terminal is in a key mode of its own: no
// echo, no line editing, and no signals from the keyboard, so that Ctrl-C
// and Ctrl-Z end the wait as any other key does.  The user's settings are
// put back on every way out: after the key, before a stop (they go back to
// the key mode on continue), and on a fatal signal before it is raised again.
//
// The program behaves as a job of a job-control shell: it reads and changes
// the terminal's settings only while its process group is the terminal's
// foreground group.  In the background it stops, as a job that reads the
// terminal does, until the shell brings it to the foreground.

#include "console_key.hpp"
#include "key_form.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Every signal that ends a process unless caught, as `kill`, a timer, a
// terminal hanging up or a fault would send it during the wait, then the
// signals of job control: the stops that the program takes part in, and
// the continue after them.
constexpr std::array caught_signals{SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,
                                    SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE,
                                    SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                                    SIGSYS,  SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

// A key that has begun, such as an arrow key's ESC `[`, has the rest of its
// bytes on the way: they may come late over a slow link or on a loaded
// machine, and are waited for this long at most.
constexpr std::chrono::milliseconds rest_of_key{1000};

// ESC alone is a key, and it is also the first byte of every arrow and
// function key, whose other bytes come right after it.  Only this pause
// tells the two apart; it is the one timing in the wait, since every other
// key ends it as soon as its bytes are whole.
constexpr std::chrono::milliseconds lone_escape{100};

// What the signal handlers must reach: the terminal, both sets of settings,
// and how far the wait has come.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
int terminal_fd = -1;
termios user_settings{};
termios key_settings{};
volatile std::sig_atomic_t user_settings_saved = 0;
volatile std::sig_atomic_t key_mode_wanted = 0;  // the key mode belongs on the terminal
volatile std::sig_atomic_t continues = 0;        // how often the program was continued
std::array<struct sigaction, caught_signals.size()> saved_actions{};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

bool is_stop_signal(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

const struct sigaction& saved_action(int signal_number) {
    std::size_t i = 0;
    while (caught_signals[i] != signal_number) {
        ++i;
    }
    return saved_actions[i];
}

bool in_foreground() { return ::tcgetpgrp(terminal_fd) == ::getpgrp(); }

// From the background the terminal is the shell's, with settings of its
// own: they are left alone.  The caller has SIGTTOU blocked, so that this
// can never stop the program.
void put_back_user_settings(int when) {
    if (user_settings_saved != 0 && in_foreground()) {
        ::tcsetattr(terminal_fd, when, &user_settings);
    }
}

void resume_key_mode() {
    if (key_mode_wanted != 0 && in_foreground()) {
        ::tcsetattr(terminal_fd, TCSANOW, &key_settings);
    }
}

void restore_signal_actions() {
    for (std::size_t i = 0; i < caught_signals.size(); ++i) {
        ::sigaction(caught_signals[i], &saved_actions[i], nullptr);
    }
}

// The handlers.  sigaction takes a function with C language linkage; with
// it, a function is one symbol for the whole program even in an unnamed
// namespace, so the handlers are static as well, this file's own.
extern "C" {

// Puts the terminal back, then lets the signal do what it would have done:
// with the earlier action back in place, the signal raised again is
// delivered as soon as this handler returns.
static void restore_and_reraise(int signal_number) {
    const int interrupted_errno = errno;
    key_mode_wanted = 0;
    put_back_user_settings(TCSANOW);
    restore_signal_actions();
    ::raise(signal_number);
    // raise() returns: the signal stays blocked until this handler does.
    // cppcheck-suppress unreachableCode
    errno = interrupted_errno;
}

// Puts the user's settings back, so that the shell finds the terminal as
// the user had it, and stops as the signal would.  Once continued, in the
// foreground, the key mode goes back on; that is also done here for a stop
// that never happened (a job whose shell has gone ignores stops).
static void restore_and_stop(int signal_number) {
    const int interrupted_errno = errno;
    put_back_user_settings(TCSANOW);
    struct sigaction ours {};
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    ::sigemptyset(&stop.sa_mask);
    ::sigaction(signal_number, &stop, &ours);
    sigset_t just_this{};
    ::sigemptyset(&just_this);
    ::sigaddset(&just_this, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal_number);  // stopped here until continued
    // raise() returns once the program is continued, though cppcheck takes
    // it for noreturn.
    // cppcheck-suppress unreachableCode
    ::sigprocmask(SIG_BLOCK, &just_this, nullptr);
    ::sigaction(signal_number, &ours, nullptr);
    resume_key_mode();
    errno = interrupted_errno;
}

// After a stop, whether or not the program's own handler saw it (SIGSTOP
// cannot be caught), the shell has put its own settings on the terminal.
static void note_continue(int /*signal_number*/) {
    const int interrupted_errno = errno;
    continues = continues + 1;
    resume_key_mode();
    errno = interrupted_errno;
}

}  // extern "C"

// Every handler runs with all of the caught signals blocked, so that none
// interrupts another and no change of the settings can stop the program
// (SIGTTOU).  A signal that was ignored when the program started (nohup)
// stays ignored; a continue always resumes the process, so it is always
// caught.  All earlier actions are saved before the first handler goes in,
// since a handler puts them all back.
void catch_signals() {
    for (std::size_t i = 0; i < caught_signals.size(); ++i) {
        ::sigaction(caught_signals[i], nullptr, &saved_actions[i]);
    }
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    for (const int other : caught_signals) {
        ::sigaddset(&action.sa_mask, other);
    }
    for (std::size_t i = 0; i < caught_signals.size(); ++i) {
        const int signal_number = caught_signals[i];
        if (signal_number == SIGCONT) {
            action.sa_handler = note_continue;
        } else if (saved_actions[i].sa_handler == SIG_IGN) {
            continue;
        } else if (is_stop_signal(signal_number)) {
            action.sa_handler = restore_and_stop;
        } else {
            action.sa_handler = restore_and_reraise;
        }
        ::sigaction(signal_number, &action, nullptr);
    }
}

// A job waits for the foreground by being stopped, which it cannot be with
// SIGTTIN or SIGTTOU ignored or blocked.
bool can_stop_for_the_terminal() {
    constexpr std::array terminal_stops{SIGTTIN, SIGTTOU};
    sigset_t blocked{};
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    return std::none_of(terminal_stops.begin(), terminal_stops.end(),
                        [&blocked](int signal_number) {
                            return saved_action(signal_number).sa_handler == SIG_IGN ||
                                   ::sigismember(&blocked, signal_number) == 1;
                        });
}

// Stops the program's job, as the terminal stops a background job that
// reads from it, until the shell brings it to the foreground.  False where
// the job cannot be stopped, or its stop was ignored because no shell is
// left to continue it: then there is nobody to press a key.
bool wait_for_foreground() {
    for (;;) {
        const pid_t owner = ::tcgetpgrp(terminal_fd);
        if (owner == ::getpgrp()) {
            return true;
        }
        if (owner < 0 || !can_stop_for_the_terminal()) {
            return false;
        }
        const std::sig_atomic_t seen = continues;
        ::kill(0, SIGTTIN);  // delivered, and the job stopped, before kill returns
        if (continues == seen) {
            return false;
        }
    }
}

// The settings are read in the foreground only: in the background they are
// those of the shell's line editor.  A stop between the check and the read
// shows as no longer being in the foreground afterwards.
bool save_user_settings() {
    do {
        if (!wait_for_foreground() || ::tcgetattr(terminal_fd, &user_settings) != 0) {
            return false;
        }
    } while (!in_foreground());
    user_settings_saved = 1;
    return true;
}

bool enter_key_mode() {
    key_settings = user_settings;
    key_settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    key_settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
    key_settings.c_cc[VMIN] = 1;
    key_settings.c_cc[VTIME] = 0;
    // The handlers see the whole of key_settings once they see the flag.
    std::atomic_signal_fence(std::memory_order_release);
    key_mode_wanted = 1;
    // TCSAFLUSH drops whatever was typed before the prompt appeared.  Tried
    // from the background, the change stops the job (SIGTTOU), and is made
    // again once it is back in the foreground.
    while (::tcsetattr(terminal_fd, TCSAFLUSH, &key_settings) != 0) {
        if (errno != EINTR) {
            key_mode_wanted = 0;
            return false;
        }
    }
    return true;
}

// Waits for the next byte; false when the terminal has hung up or cannot be
// read.  A read tried from the background stops the job until it is back.
bool read_byte(unsigned char& byte) {
    for (;;) {
        const ssize_t count = ::read(terminal_fd, &byte, 1);
        if (count > 0) {
            return true;
        }
        if (count == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Whether a byte arrives within `pause`.
bool byte_arrives_within(std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd terminal{terminal_fd, POLLIN, 0};
        const int ready = ::poll(&terminal, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Reads one key whole, as its bytes say, so that nothing of it is echoed or
// left for the shell afterwards.
void read_one_key() {
    std::array<unsigned char, longest_key> bytes{};
    std::size_t size = 0;
    for (;;) {
        if (!read_byte(bytes[size])) {
            return;
        }
        ++size;
        const key_state state = key_progress({bytes.data(), size});
        if (state == key_state::whole ||
            !byte_arrives_within(state == key_state::escape_alone ? lone_escape : rest_of_key)) {
            return;
        }
    }
}

// The user's settings go back with TCSAFLUSH, which also drops what was
// typed beyond the key (a paste, keys typed ahead).  With every caught
// signal blocked, no continue can put the key mode back on after this, and
// no change of the settings can stop the program.
void end_key_mode() {
    sigset_t caught{};
    sigset_t before{};
    ::sigemptyset(&caught);
    for (const int signal_number : caught_signals) {
        ::sigaddset(&caught, signal_number);
    }
    ::sigprocmask(SIG_BLOCK, &caught, &before);
    key_mode_wanted = 0;
    put_back_user_settings(TCSAFLUSH);
    user_settings_saved = 0;
    restore_signal_actions();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

bool standard_output_is_console() { return ::isatty(STDOUT_FILENO) == 1; }

void wait_for_key() {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic by POSIX.
    terminal_fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal_fd < 0) {
        return;  // no controlling terminal: nobody to press a key
    }
    catch_signals();
    if (save_user_settings() && enter_key_mode()) {
        read_one_key();
    }
    end_key_mode();
    ::close(terminal_fd);
    terminal_fd = -1;
}
