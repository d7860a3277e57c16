// The key wait on a Linux terminal: one loop that takes the terminal as a
// job of a job-control shell, writes the prompt, reads the key whole and
// drops what follows it.  Its design, signal by signal, is in the
// contributor's guide (doc/hacking.md).

#include "console.hpp"
#include "key_form.hpp"
#include "terminal_job.hpp"
#include "wait_signals.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// The rest of a key that has begun (an arrow key's ESC `[`) may come late
// over a slow link or on a loaded machine.
constexpr std::chrono::milliseconds rest_of_key{1000};
// ESC alone is a key and also the start of every arrow and function key:
// only a pause tells the two apart.
constexpr std::chrono::milliseconds lone_escape{100};
// A paste behind the key comes in pieces as the terminal's input buffer
// makes room, and its sender and the kernel may be slow to refill it: the
// tail is dropped until the terminal has been quiet this long (on a machine
// whose every core was busy twice over, 250 ms let a paste's tail through
// in 18 of 30 tries, 1 s in none) ...
constexpr std::chrono::milliseconds quiet_after_paste{1000};
// ... and for this long at most, for input that never stops (a mouse's
// motion reports).
constexpr std::chrono::seconds longest_drop{5};
// A shell takes the terminal back from a job without a signal to it where
// the job's parent ends (a launcher that gave it the foreground): a timer
// wakes the wait this often to look at the foreground.
constexpr std::chrono::milliseconds foreground_look{100};
// The size of Linux's input buffer, so that one read empties it.
constexpr std::size_t paste_piece = 4096;

// What the wait is doing, in the order it does it.
enum class step { prompting, reading_key, dropping, over };

timespec timespec_of(std::chrono::nanoseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return {static_cast<std::time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

class key_wait {
public:
    key_wait(const wait_signals& of_the_wait, terminal_job& job, std::string_view prompt);
    // False where no descriptor was left for the timer.
    [[nodiscard]] bool ready() const { return look_timer.get() >= 0; }
    // Returns whether the prompt went out.
    bool run();

private:
    void act_on_signals();
    void take_a_step();
    void write_prompt();
    void read_key();
    void drop_what_follows();
    void sleep(short events, std::optional<steady::time_point> deadline) const;

    const wait_signals& signals;
    terminal_job& terminal;
    owned_descriptor look_timer;
    std::string_view unwritten;
    bool prompt_waited = false;
    step now = step::prompting;
    bool take_needed = true;
    std::array<unsigned char, longest_key> key{};
    std::size_t key_size = 0;
    std::optional<steady::time_point> key_deadline;
    steady::time_point quiet_until{};
    steady::time_point drop_end{};
};

key_wait::key_wait(const wait_signals& of_the_wait, terminal_job& job, std::string_view prompt)
    : signals{of_the_wait},
      terminal{job},
      look_timer{::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)},
      unwritten{prompt} {}

// One turn per wake-up: the signals that came, the terminal taken again
// where a stop, a continue or a look at the foreground says so, then the
// next step, which sleeps where it has to wait.
bool key_wait::run() {
    while (now != step::over) {
        act_on_signals();
        if (!take_needed && !terminal.in_foreground()) {
            // Found in the background: the settings back, and the take stops
            // the job until it is in the foreground again.
            terminal.give_back();
            take_needed = true;
        }
        if (take_needed) {
            // Keys typed before the prompt is out do not count.
            const attempt taken = terminal.take(now == step::prompting);
            if (taken == attempt::interrupted) {
                continue;
            }
            if (taken == attempt::failed) {
                break;
            }
            take_needed = false;
        }
        take_a_step();
    }
    terminal.give_back();
    return unwritten.empty();
}

// A signal that ends the program ends it here, the settings back first.  A
// stop is taken once the settings are back, and drops the key begun before
// it with what was typed; after a stop, or a continue, the terminal is
// taken again.
void key_wait::act_on_signals() {
    const signal_news news = wait_signals::take_news();
    if (news.fatal != 0) {
        terminal.give_back();
        signals.raise_alone(news.fatal);
    }
    for (int stop = signals.pending_stop(); stop != 0; stop = signals.pending_stop()) {
        terminal.give_back();
        signals.take_stop(stop);
        take_needed = true;
        key_size = 0;
        key_deadline.reset();
    }
    take_needed = take_needed || news.continued;
}

void key_wait::take_a_step() {
    switch (now) {
    case step::prompting:
        write_prompt();
        break;
    case step::reading_key:
        read_key();
        break;
    case step::dropping:
        drop_what_follows();
        break;
    case step::over:
        break;
    }
}

// As much of the prompt as the terminal takes; where it takes none (it has
// stopped reading, or another writer filled it), the wait sleeps with the
// signals let in instead of blocking in the write.  What was typed while
// the prompt waited was typed before it appeared, and is dropped.
void key_wait::write_prompt() {
    const transfer written = terminal.write(unwritten);
    unwritten.remove_prefix(written.count);
    if (unwritten.empty()) {
        if (prompt_waited) {
            terminal.drop_typed();
        }
        now = step::reading_key;
    } else if (written.error == EAGAIN || written.error == 0) {
        prompt_waited = true;
        sleep(POLLOUT, std::nullopt);
    } else {
        now = step::over;  // hung up: the caller writes it, and is told why
    }
}

// One byte at a time, until the key is whole by the form of its bytes.  A
// read refused (the terminal hung up, or the job in the background) sends
// the wait to take the terminal again, which says which.
void key_wait::read_key() {
    const steady::time_point looked = steady::now();  // before the read that may find nothing
    const transfer got = terminal.read(std::span{key}.subspan(key_size, 1));
    if (got.count == 0) {
        if (got.error != EAGAIN) {
            take_needed = true;
        } else if (key_deadline && looked >= *key_deadline) {
            now = step::over;  // ESC alone, or a begun key whose rest never came
        } else {
            sleep(POLLIN, key_deadline);
        }
        return;
    }
    ++key_size;
    const key_state progress = key_progress({key.data(), key_size});
    if (progress == key_state::whole) {
        now = step::dropping;
        drop_end = steady::now() + longest_drop;
        quiet_until = steady::now();  // a key with nothing behind it ends the wait at once
    } else {
        key_deadline =
            steady::now() + (progress == key_state::escape_alone ? lone_escape : rest_of_key);
    }
}

// What follows the key at once (a paste, keys typed ahead) is read and
// dropped, so that none of it reaches the shell.  A read that finds nothing
// is judged by the clock read before it: a program made to wait for a
// processor after the read would find the quiet longer than it was.
void key_wait::drop_what_follows() {
    std::array<unsigned char, paste_piece> dropped{};
    const steady::time_point looked = steady::now();  // before the read that may find nothing
    const transfer got = terminal.read(dropped);
    if (got.count > 0) {
        const steady::time_point at = steady::now();
        quiet_until = std::min(at + quiet_after_paste, drop_end);
        now = at >= drop_end ? step::over : now;
    } else if (got.error != EAGAIN || looked >= quiet_until) {
        now = step::over;
    } else {
        sleep(POLLIN, quiet_until);
    }
}

// Until the terminal is ready for `events`, a watched stop is pending, a
// caught signal comes, the deadline passes, or the timer says to look at
// the foreground again.
void key_wait::sleep(short events, std::optional<steady::time_point> deadline) const {
    std::array<pollfd, 3> watched{pollfd{terminal.descriptor(), events, 0},
                                  pollfd{signals.stop_watch(), POLLIN, 0},
                                  pollfd{look_timer.get(), POLLIN, 0}};
    // Armed anew for each sleep, which also clears it: it is never read.
    const itimerspec once{{}, timespec_of(foreground_look)};
    (void)::timerfd_settime(look_timer.get(), 0, &once, nullptr);  // valid values: cannot fail
    const timespec left =
        timespec_of(deadline ? std::max(steady::duration::zero(), *deadline - steady::now())
                             : steady::duration::zero());
    // Whatever woke it, the next turn looks: the result says nothing more.
    (void)::ppoll(watched.data(), watched.size(), deadline ? &left : nullptr, &signals.sleeping());
}

// Standard output is the console only where it is the controlling
// terminal, whose keys the wait reads: tcgetpgrp() answers only for that
// one (ENOTTY for any other), but Linux also answers for the master side
// of a pseudo-terminal, which ptsname() names.  Neither answer changes
// while the program runs.
bool standard_output_is_console() {
    return ::isatty(STDOUT_FILENO) == 1 && ::tcgetpgrp(STDOUT_FILENO) >= 0 &&
           ::ptsname(STDOUT_FILENO) == nullptr;
}

// A shell without job control (a script, or the subshell of
// `(matrix-traversal < rows &)`) starts a command with `&` with SIGINT and
// SIGQUIT ignored.  Nobody can bring such a job to the foreground, and its
// shell may take the terminal back at any moment: it does not wait.
bool started_by_a_shell_without_job_control() {
    struct sigaction interrupt {};
    struct sigaction quit {};
    return ::sigaction(SIGINT, nullptr, &interrupt) == 0 &&
           ::sigaction(SIGQUIT, nullptr, &quit) == 0 && interrupt.sa_handler == SIG_IGN &&
           quit.sa_handler == SIG_IGN;
}

}  // namespace

// As bash and zsh do: a read that says "try again" would end the rows.
void prepare_standard_input() {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic by POSIX.
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): as above.
        (void)::fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);  // else the read says why
    }
}

bool wait_for_key(std::string_view prompt) {
    if (!standard_output_is_console() || started_by_a_shell_without_job_control()) {
        return false;
    }
    const wait_signals signals;
    terminal_job terminal{signals};
    key_wait wait{signals, terminal, prompt};
    if (!signals.ready() || !terminal.opened() || !wait.ready()) {
        return false;  // no descriptor left, or no controlling terminal after all
    }
    return wait.run();
}
