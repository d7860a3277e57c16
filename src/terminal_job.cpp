#include "terminal_job.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool same_settings(const termios& one, const termios& other) {
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag &&
           one.c_cflag == other.c_cflag && one.c_lflag == other.c_lflag &&
           std::equal(std::begin(one.c_cc), std::end(one.c_cc), std::begin(other.c_cc)) &&
           ::cfgetispeed(&one) == ::cfgetispeed(&other) &&
           ::cfgetospeed(&one) == ::cfgetospeed(&other);
}

// Non-canonical mode, one byte at a time, with no echo, no signals from the
// keyboard (so that Ctrl-C and Ctrl-Z are keys as any other) and no flow
// control (Ctrl-S likewise).
termios key_mode_of(const termios& user) {
    termios key = user;
    key.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    key.c_iflag &= ~static_cast<tcflag_t>(IXON);
    key.c_cc[VMIN] = 1;
    key.c_cc[VTIME] = 0;
    return key;
}

attempt attempt_of(int error) {
    if (error == 0) {
        return attempt::done;
    }
    return error == EINTR ? attempt::interrupted : attempt::failed;
}

}  // namespace

// Non-blocking, so that a read never waits in the line mode that a shell
// may have put back: the wait sleeps in ppoll only.
int terminal_job::open_controlling_terminal() {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic by POSIX.
    return ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

terminal_job::terminal_job(int opened, const wait_signals& of_the_wait)
    : terminal{opened}, signals{of_the_wait} {}

terminal_job::~terminal_job() {
    (void)::close(terminal);  // opened to read only: close has nothing to lose
}

// Makes `call`, a change of the terminal or a read of it, as a job: with
// SIGTTIN and SIGTTOU let in, so that the terminal itself decides,
// atomically, whether the job may make it, instead of the wait looking at
// the foreground and acting on what it saw a moment ago.  The one place
// that says what the terminal does with a job in the background: with the
// two at their default action, it stops the job (SIGTTIN for a read,
// SIGTTOU for a change), and the kernel makes the call again once the job
// is continued in the foreground; where the job cannot stop, the handler
// takes the signal, and the call fails with EINTR having changed nothing.
// An orphaned process group is refused with EIO.  (With the two blocked or
// ignored, the terminal would let a job in the background change the
// shell's settings.)  The caught signals come in too, so that a job
// stopped here still ends at `kill %1`: the call then fails with EINTR,
// and what came is acted on.  Returns the call's errno, read right after
// it; 0 where it succeeded.
template <typename Call>
int terminal_job::as_a_job(Call call) const {
    const terminal_decides deciding{signals};
    return call() >= 0 ? 0 : errno;  // read before `deciding` puts the mask back
}

std::optional<termios> terminal_job::current_settings() const {
    termios settings{};
    if (::tcgetattr(terminal, &settings) != 0) {
        return std::nullopt;
    }
    return settings;
}

bool terminal_job::holds_key_mode() const {
    const std::optional<termios> now = current_settings();
    return key_mode_known && now && same_settings(*now, key_mode);
}

bool terminal_job::in_foreground() const { return ::tcgetpgrp(terminal) == ::getpgrp(); }

// The user's settings are read in the foreground each time, so that what
// the user changed while the job was stopped is what goes back at the end;
// in the background they would be the shell's.  What the terminal holds is
// the key mode itself where the shell put the job's last settings back:
// then the user's are those read before.  What was typed after a continue
// may be the key, and is kept.
attempt terminal_job::take(bool fresh) {
    // A change that changes nothing, made first for the terminal to refuse
    // it to a job in the background.
    attempt result = attempt_of(as_a_job([this] { return ::tcsetpgrp(terminal, ::getpgrp()); }));
    if (result != attempt::done) {
        return result;
    }
    const std::optional<termios> now = current_settings();
    if (!now) {
        return attempt::failed;
    }
    if (!key_mode_known || !same_settings(*now, key_mode)) {
        user = *now;
    }
    const termios key = key_mode_of(user);
    result = attempt_of(as_a_job([this, &key] { return ::tcsetattr(terminal, TCSANOW, &key); }));
    if (result != attempt::done) {
        // Nothing was set (a continue that comes to a job stopped in the
        // call makes it fail so): the terminal holds the user's settings
        // still, perhaps changed with stty meanwhile, and the next try
        // takes them as the user's.
        return result;
    }
    const std::optional<termios> set = current_settings();
    if (!set) {
        return attempt::failed;
    }
    key_mode = *set;
    key_mode_known = true;
    if (fresh) {
        result = attempt_of(as_a_job([this] { return ::tcflush(terminal, TCIFLUSH); }));
    }
    return result;
}

// Drops what was typed, where the program has the foreground.  In the
// background nothing typed is the job's, and the flush is not even tried:
// the terminal would refuse it with a SIGTTOU to the whole process group,
// which would stop the program's neighbours in it (the shell of
// `sh -c 'matrix-traversal; ...'`).  Where the foreground moves between
// the look and the flush, the SIGTTOU only interrupts the program's call.
void terminal_job::flush_in_the_foreground() const {
    if (!in_foreground()) {
        return;
    }
    const terminal_stop_as_interrupt interrupt{signals};
    (void)::tcflush(terminal, TCIFLUSH);  // refused: nothing of the job's to drop
}

// Where the terminal still holds the key mode, the user's settings go back
// and what was typed for the key (the rest of a paste, keys typed ahead) is
// dropped; input is flushed, output never waited for.  This runs in the
// working mask, SIGTTOU blocked, so that it is made even where the job has
// just lost the foreground (the terminal lets a job with SIGTTOU blocked
// change it), and an orphaned job is never stopped by it.  Where the
// terminal holds other settings (the shell's, once it has taken the
// terminal back; or the user's, which a shell put back under the running
// job as it brought it to the foreground, sending no continue), they are
// left alone, and what was typed is dropped only in the foreground, where
// it is still the job's.  Either way the wait is stopping or ending: a
// terminal that refuses leaves nothing else to do.
void terminal_job::give_back() const {
    if (holds_key_mode()) {
        (void)::tcflush(terminal, TCIFLUSH);          // refused: see above
        (void)::tcsetattr(terminal, TCSANOW, &user);  // likewise
    } else {
        flush_in_the_foreground();
    }
}

read_step terminal_job::read(std::span<unsigned char> bytes, std::size_t& count) const {
    ssize_t got = 0;
    const int error = as_a_job([this, &bytes, &got] {
        got = ::read(terminal, bytes.data(), bytes.size());
        return got;
    });
    if (error == 0) {
        count = static_cast<std::size_t>(got);
        return got > 0 ? read_step::bytes : read_step::over;  // 0: the terminal hung up
    }
    // EAGAIN: nothing there after all, the terminal no longer in the key mode.
    return error == EINTR || error == EAGAIN ? read_step::nothing : read_step::over;
}
