// The key wait on a POSIX terminal.  The key is read from the controlling
// terminal, not from standard input, so that it works with standard input
// redirected and is not ended by what is left of the last line of numbers.
//
// While the program waits, the terminal is in a raw mode of its own: no echo,
// no line editing, and no signals from the keyboard, so that Ctrl-C ends the
// wait as any other key does.  The saved settings are put back on every way
// out: after the key, and on a fatal signal before it is raised again.

#include "console_key.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Every signal that ends a process unless caught, as `kill`, a timer, a
// terminal hanging up or a fault would send it during the wait: the terminal
// is put back before any of them ends the program.
constexpr std::array fatal_signals{SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                   SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS};

// The bytes of one key (an arrow or function key sends an escape sequence)
// arrive together or within moments of each other.
constexpr int rest_of_key_ms = 50;

// What the signal handler must reach: the terminal and its saved settings.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
int terminal_fd = -1;
termios saved_settings{};
volatile std::sig_atomic_t settings_changed = 0;
std::array<struct sigaction, fatal_signals.size()> saved_actions{};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

// TCSAFLUSH also drops input that was not read, such as the tail of a key.
void restore_terminal() {
    if (settings_changed != 0) {
        ::tcsetattr(terminal_fd, TCSAFLUSH, &saved_settings);
        settings_changed = 0;
    }
}

void restore_signal_actions() {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        ::sigaction(fatal_signals[i], &saved_actions[i], nullptr);
    }
}

// Puts the terminal back, then lets the signal do what it would have done:
// with the earlier action back in place, the signal raised again is
// delivered as soon as this handler returns.
extern "C" void restore_and_reraise(int signal_number) {
    const int interrupted_errno = errno;
    restore_terminal();
    restore_signal_actions();
    ::raise(signal_number);
    // raise() returns: the signal stays blocked until this handler does.
    // cppcheck-suppress unreachableCode
    errno = interrupted_errno;
}

// A signal that was ignored when the program started (nohup) stays ignored.
// All earlier actions are saved before the first handler goes in, since the
// handler puts them all back.
void catch_fatal_signals() {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        ::sigaction(fatal_signals[i], nullptr, &saved_actions[i]);
    }
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    ::sigemptyset(&action.sa_mask);
    for (const int other : fatal_signals) {
        ::sigaddset(&action.sa_mask, other);
    }
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        if (saved_actions[i].sa_handler != SIG_IGN) {
            ::sigaction(fatal_signals[i], &action, nullptr);
        }
    }
}

bool enter_key_mode() {
    if (::tcgetattr(terminal_fd, &saved_settings) != 0) {
        return false;
    }
    termios raw = saved_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    settings_changed = 1;
    // TCSAFLUSH drops whatever was typed before the prompt appeared.
    if (::tcsetattr(terminal_fd, TCSAFLUSH, &raw) != 0) {
        settings_changed = 0;
        return false;
    }
    return true;
}

// Reads what is there, retrying a read that a signal interrupted.  Returns
// false when the terminal has hung up or cannot be read.
bool read_some(std::array<char, 64>& buffer) {
    for (;;) {
        const ssize_t count = ::read(terminal_fd, buffer.data(), buffer.size());
        if (count > 0) {
            return true;
        }
        if (count == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool more_bytes_coming() {
    pollfd terminal{terminal_fd, POLLIN, 0};
    return ::poll(&terminal, 1, rest_of_key_ms) > 0 && (terminal.revents & POLLIN) != 0;
}

void read_one_key() {
    std::array<char, 64> buffer{};
    if (!read_some(buffer)) {
        return;
    }
    // Swallow the rest of a multi-byte key, so that nothing of it is left
    // for the shell.  A long paste is cut off after a few rounds; restoring
    // the terminal drops what remains of it.
    for (int round = 0; round < 8 && more_bytes_coming(); ++round) {
        if (!read_some(buffer)) {
            return;
        }
    }
}

}  // namespace

void wait_for_key() {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic by POSIX.
    terminal_fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal_fd < 0) {
        return;  // no controlling terminal: nobody to press a key
    }
    catch_fatal_signals();
    if (enter_key_mode()) {
        read_one_key();
        restore_terminal();
    }
    restore_signal_actions();
    ::close(terminal_fd);
    terminal_fd = -1;
}
