#include "terminal_job.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What the key mode turns off: echo, line editing, the keyboard's signals
// and flow control (Ctrl-C, Ctrl-Z and Ctrl-S are keys), and whatever drops
// or changes a key's bytes on the way in (`stty igncr` drops Enter, `istrip`
// halves é).  CR and NL translations are left as the user has them: they
// change no key, and a shell that finds the key mode left behind (dash,
// after a SIGSTOP) still sees Enter end its line.  Output as the user has it.
constexpr tcflag_t key_mode_local_off = ECHO | ICANON | ISIG | IEXTEN;
constexpr tcflag_t key_mode_input_off = IXON | IGNCR | ISTRIP;

constexpr cc_t key_mode_min = 1;  // a read returns each byte as it comes
constexpr cc_t key_mode_time = 0;

termios key_mode_of(const termios& user) {
    termios key = user;
    key.c_lflag &= ~key_mode_local_off;
    key.c_iflag &= ~key_mode_input_off;
    key.c_cc[VMIN] = key_mode_min;
    key.c_cc[VTIME] = key_mode_time;
    return key;
}

std::optional<termios> settings_of(int terminal) {
    termios settings{};
    if (::tcgetattr(terminal, &settings) != 0) {
        return std::nullopt;
    }
    return settings;
}

transfer transfer_of(ssize_t moved) {
    return moved >= 0 ? transfer{static_cast<std::size_t>(moved), 0} : transfer{0, errno};
}

}  // namespace

terminal_job::terminal_job(const wait_signals& of_the_wait)
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic by POSIX.
    : terminal{::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)},
      signals{of_the_wait} {}

// Made with SIGTTOU let in at its default action, so that the terminal
// itself decides, in the call, whether the job may make it: in the
// background it stops the job, and the kernel makes the call again once the
// job is continued (in the foreground, or it stops again).  So a lost race
// for the foreground stops the job instead of overwriting the shell's
// settings.  An orphaned job is refused with EIO.
template <typename Call>
attempt terminal_job::refused_in_the_background_by_a_stop(Call call) const {
    if (!signals.let_in_for_a_call()) {
        return attempt::interrupted;
    }
    const int result = call();
    const int error = errno;
    signals.block();
    if (result == 0) {
        return attempt::done;
    }
    return error == EINTR ? attempt::interrupted : attempt::failed;
}

// The user's settings are read in the foreground, each time, so that what
// stty changed while the job was stopped is what goes back at the end.  A
// terminal that holds the key mode already (a shell put the job's own
// settings back as it continued it) keeps the user's settings read before.
// A job that cannot stop only looks at the foreground (which signals
// nobody), and makes its changes with SIGTTOU as it came, held off.
attempt terminal_job::take(bool fresh) {
    const int tty = terminal.get();
    if (signals.can_stop()) {
        // A change that changes nothing, for the terminal to refuse.
        const attempt probe =
            refused_in_the_background_by_a_stop([tty] { return ::tcsetpgrp(tty, ::getpgrp()); });
        if (probe != attempt::done) {
            return probe;
        }
    } else if (!in_foreground()) {
        return attempt::failed;
    }
    const std::optional<termios> now = settings_of(tty);
    if (!now) {
        return attempt::failed;
    }
    if (!holds_key_mode(*now)) {
        user = *now;
    }
    const termios key = key_mode_of(user);
    const auto set_key_mode = [tty, &key] { return ::tcsetattr(tty, TCSANOW, &key); };
    const attempt set = signals.can_stop()    ? refused_in_the_background_by_a_stop(set_key_mode)
                        : set_key_mode() == 0 ? attempt::done
                                              : attempt::failed;
    if (set != attempt::done) {
        return set;  // nothing was set: the next try reads the user's settings again
    }
    key_mode_set = true;
    if (fresh) {
        (void)::tcflush(tty, TCIFLUSH);  // refused: nothing of the job's to drop
    }
    return attempt::done;
}

// The key mode is held where every flag it turned off is still off, and
// one byte is still a read: a change made from outside to anything else
// (`stty -echoctl` from another window) leaves it the key mode, to be
// given back.  A line editor's settings keep ISIG, or the user's.
bool terminal_job::holds_key_mode(const termios& settings) const {
    const tcflag_t local_off = user.c_lflag & key_mode_local_off;
    const tcflag_t input_off = user.c_iflag & key_mode_input_off;
    return key_mode_set && (settings.c_lflag & local_off) == 0 &&
           (settings.c_iflag & input_off) == 0 && settings.c_cc[VMIN] == key_mode_min &&
           settings.c_cc[VTIME] == key_mode_time;
}

bool terminal_job::in_foreground() const { return ::tcgetpgrp(terminal.get()) == ::getpgrp(); }

// With SIGTTOU blocked, as everywhere but in take(), the terminal lets a job
// in the background change it: the settings go back even where the job has
// just lost the foreground, and nothing here can stop it.  Other settings
// (the shell's, or the user's that a shell put back under the running job)
// are left alone.  What was typed is dropped only in the foreground, where
// it is still the job's.  The wait is stopping or ending: a terminal that
// refuses leaves nothing to do.
void terminal_job::give_back() const {
    const std::optional<termios> now = settings_of(terminal.get());
    if (now && holds_key_mode(*now)) {
        (void)::tcsetattr(terminal.get(), TCSANOW, &user);
    }
    drop_typed();
}

void terminal_job::drop_typed() const {
    if (in_foreground()) {
        (void)::tcflush(terminal.get(), TCIFLUSH);  // refused: nothing of the job's to drop
    }
}

transfer terminal_job::read(std::span<unsigned char> bytes) const {
    return transfer_of(::read(terminal.get(), bytes.data(), bytes.size()));
}

transfer terminal_job::write(std::string_view text) const {
    return transfer_of(::write(terminal.get(), text.data(), text.size()));
}
