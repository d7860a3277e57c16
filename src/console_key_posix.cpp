// The key wait on a POSIX terminal: the read loop.  The key is read from
// the controlling terminal (/dev/tty), not from standard input, so that it
// works with standard input redirected and is not ended by what is left of
// the last line of numbers.  While the program waits, the terminal is in
// the key mode: non-canonical mode (ICANON off, one byte at a time), with
// no echo, no keyboard signals (ISIG) and no flow control (IXON), so that
// Ctrl-C, Ctrl-Z and Ctrl-S end the wait as any other key does.  The
// user's settings go back on every way out: after the key, before a stop
// (the key mode comes back once the job is in the foreground again), and
// before a signal that ends the program.
//
// The program is a job of a job-control shell.  Only the terminal's
// foreground process group may read it or change its settings; the
// terminal decides that itself, on each call (terminal_job.cpp).  The
// handler only stores what came; the wait acts on it between two of its
// steps, never in the middle of one, and changes the terminal in ordinary
// code.  Each kind of signal (wait_signals.cpp):
//
// signal                taken as             let in                what the wait does
// --------------------  -------------------  --------------------  ------------------------
// SIGKILL, SIGSTOP      by the kernel        always                nothing: it cannot
// 32, 33 (glibc's,      the C library's:     always                nothing (see
//   below SIGRTMIN)     sigaction refuses                          wait_signals.cpp)
// ignored by default:   left alone           always                nothing
//   SIGCHLD, SIGURG,
//   SIGWINCH, SIGINFO..
// ignored at start      left ignored         -                     nothing
//   (nohup)
// any other: SIGTERM,   caught: news.fatal   in ppoll and in each  settings back, then
//   SIGINT, SIGHUP,                          call on the terminal  raised again with its
//   SIGRTMIN+n...                            (not where blocked    earlier action, and let
//                                            at start)             in alone: the first ends
// SIGCONT               caught: continued    in ppoll and calls    takes the terminal again
// SIGTSTP, SIGTTIN,     blocked, pending,    at default where the  settings back, then lets
//   SIGTTOU             watched (signalfd)   wait takes it         the kernel stop the job
// the same, without     caught: news.stop    in ppoll, and SIGTSTP settings back, then sends
//   signalfd                                 in calls too          it again at default
// SIGTTIN, SIGTTOU      -                    at default in calls   none: the terminal stops
//   from the terminal                                              a job in the background
// SIGTTIN, SIGTTOU      caught: news.stop    in calls (which then  in the background: ends
//   where the job                            fail with EINTR) and  the wait
//   cannot stop                              in ppoll
//
// A job cannot stop where SIGTTIN or SIGTTOU was ignored or blocked when
// it started; SIGCONT and the two are caught even where ignored at start,
// as the wait follows its job by them.  An orphaned process group, which
// no shell can continue, is not stopped by the terminal: its calls fail
// with EIO, and the wait ends.  The wait sleeps in ppoll only, on a
// non-blocking descriptor, so that no read waits in the canonical mode a
// shell may have put back.

#include "console_key.hpp"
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
#include <span>

#include <poll.h>
#include <unistd.h>

namespace {

// A key that has begun, such as an arrow key's ESC `[`, has the rest of its
// bytes on the way: they may come late over a slow link or on a loaded
// machine, and are waited for this long at most.
constexpr std::chrono::milliseconds rest_of_key{1000};

// ESC alone is a key, and it is also the first byte of every arrow and
// function key, whose other bytes come right after it.  Only this pause
// tells the two apart; it is the one timing of a key, since every other
// key ends the wait as soon as its bytes are whole.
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

// Input that never stops for that long (a source of reports left on, such
// as a mouse's motion) is dropped for this long at most: then the wait
// ends all the same.  A paste of 100,000 bytes took about 2.5 s at most
// with its sender at nice 19 and every core busy.
constexpr std::chrono::seconds longest_drop{5};

// The most of a paste read at once: the size of Linux's line discipline's
// input buffer, so that one read empties it.
constexpr std::size_t paste_piece = 4096;

// What the three steps of the wait share: its signals, set up first and
// put back last, and the terminal.
struct key_wait {
    explicit key_wait(int terminal) : job{terminal, signals} {}
    wait_signals signals;
    terminal_job job;
};

// The three steps of the wait, around "Press Enter", share it; it lives
// from begin_key_wait() to end_key_wait(), and the handler does not reach it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::optional<key_wait> the_wait;

// Ends the wait: the user's settings back, then the signals.
void end_wait() {
    the_wait->job.give_back();
    the_wait.reset();
}

// Ends the program as `signal_number` would: the user's settings back, the
// signal raised again at its earlier action (the default) and let in
// alone, before any other that came after it (see wait_signals::raise_alone).
void end_as(int signal_number) {
    the_wait->job.give_back();
    the_wait->signals.raise_alone(signal_number);
    // Where it does not end the program after all, the wait is over anyway.
    the_wait.reset();
}

// What to do after the signals that came.
enum class next_step { go_on, take_terminal, give_up };

// Acts on the news: ends the program for a fatal signal (the wait is then
// over), lets a pending watched stop stop it, stops it for a caught stop.
// A fatal signal sent to a job stopped here (`kill %1` sends it, then a
// continue) stays blocked, and comes in at the next call on the terminal.
next_step act_on_signals() {
    const signal_news news = wait_signals::take_news();
    if (news.fatal != 0) {
        end_as(news.fatal);
        return next_step::give_up;
    }
    bool stopped = false;
    for (int stop_signal = the_wait->signals.pending_watched_stop(); stop_signal != 0;
         stop_signal = the_wait->signals.pending_watched_stop()) {
        the_wait->job.give_back();
        the_wait->signals.take_watched_stop(stop_signal);
        stopped = true;
    }
    next_step next = stopped || news.continued ? next_step::take_terminal : next_step::go_on;
    if (news.stop != 0) {
        // A stop that the user asks for is taken; one that the terminal
        // sends is a wait for the foreground, which needs a job that can stop.
        if (the_wait->signals.can_stop() || news.stop == SIGTSTP) {
            the_wait->job.give_back();
            the_wait->signals.stop_as(news.stop);
            next = next_step::take_terminal;
        } else if (!the_wait->job.in_foreground()) {
            next = next_step::give_up;  // in the background, and it cannot wait there
        }
    }
    return next;
}

// Takes the terminal, following the job through the stops on the way.
bool take_terminal_as_a_job(bool fresh) {
    for (;;) {
        const next_step next = act_on_signals();
        if (next == next_step::give_up) {
            return false;
        }
        const attempt result = the_wait->job.take(fresh);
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
    const int stop_watch = the_wait->signals.stop_watch();
    std::array<pollfd, 2> watch{pollfd{descriptor, events, 0}, pollfd{stop_watch, POLLIN, 0}};
    const nfds_t count = stop_watch >= 0 ? 2 : 1;
    const sigset_t& let_in = the_wait->signals.sleeping();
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
// after every stop and continue, and with `retake`, where a read found
// nothing (the terminal is no longer in the key mode).  A shell changes
// the foreground or the settings under the job only with a stop or a
// continue, or while the job sleeps, where no look before the sleep could
// see it.
wake sleep_in_key_mode(int descriptor, short events,
                       std::optional<std::chrono::steady_clock::time_point> deadline, bool retake) {
    const next_step next = act_on_signals();
    if (next == next_step::give_up) {
        return wake::given_up;
    }
    if ((retake || next == next_step::take_terminal) && !take_terminal_as_a_job(false)) {
        return wake::given_up;
    }
    if (wait_signals::news_waiting()) {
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

// A paste, or keys typed ahead, may come right behind the key.  A large
// paste comes in pieces, as fast as the terminal's input buffer (a few
// KiB) makes room for them, and the terminal that sends it may be slow to
// fill that room: flushed once, the rest would reach the shell, which
// runs the command lines in it.  So where more input is there the moment
// the key is whole, it is read and dropped until the terminal has been
// quiet for a while, or for longest_drop at most.  The first read looks
// without waiting (the terminal is non-blocking): a key with nothing
// behind it ends the wait at once.  The signals come in meanwhile, as in
// the read.
void drop_what_follows_the_key() {
    std::array<unsigned char, paste_piece> dropped{};
    std::size_t count = 0;
    if (the_wait->job.read(dropped, count) != read_step::bytes) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + longest_drop;
    auto quiet_until = std::min(std::chrono::steady_clock::now() + quiet_after_paste, end);
    bool retake = false;
    for (;;) {
        const wake woken =
            sleep_in_key_mode(the_wait->job.descriptor(), POLLIN, quiet_until, retake);
        retake = false;
        if (woken == wake::signal) {
            continue;
        }
        if (woken != wake::ready) {
            return;  // quiet for long enough, or the wait is over
        }
        const read_step step = the_wait->job.read(dropped, count);
        if (step == read_step::over) {
            return;
        }
        if (step == read_step::nothing) {
            retake = true;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return;  // it does not stop: the wait ends all the same
        }
        quiet_until = std::min(now + quiet_after_paste, end);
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
// tcgetpgrp() answers for a terminal only where it is the caller's
// controlling terminal (ENOTTY for any other, as POSIX has it), but Linux
// also answers for the master side of any pseudo-terminal, and ptsname()
// names a terminal only where it is such a master side.  Both
// answers stay the same while the program runs; the foreground process
// group that tcgetpgrp() gives does not (a stop and `fg` may land between
// two calls), and is not looked at.  (Devices cannot be compared: fstat of
// /dev/tty shows /dev/tty itself.  tcgetsid() would tell the session, but
// QEMU's user mode, which runs the arm64 build's tests, gives garbage for
// it.)
bool standard_output_is_console() {
    return ::isatty(STDOUT_FILENO) == 1 && ::tcgetpgrp(STDOUT_FILENO) >= 0 &&
           ::ptsname(STDOUT_FILENO) == nullptr;
}

bool begin_key_wait() {
    if (started_in_the_background_of_a_shell_without_job_control()) {
        return false;
    }
    const int terminal = terminal_job::open_controlling_terminal();
    if (terminal < 0) {
        return false;  // no controlling terminal: nobody to press a key
    }
    the_wait.emplace(terminal);
    if (take_terminal_as_a_job(true) && wait_for_room_to_write()) {
        return true;
    }
    end_key_wait();
    return false;
}

// Reads one key whole, as its bytes say, so that nothing of it is echoed or
// left for the shell afterwards; then drops what follows it at once.
void read_key() {
    std::array<unsigned char, longest_key> bytes{};
    std::size_t size = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool retake = false;
    for (;;) {
        const wake woken = sleep_in_key_mode(the_wait->job.descriptor(), POLLIN, deadline, retake);
        retake = false;
        if (woken == wake::signal) {
            continue;
        }
        if (woken != wake::ready) {
            return;  // the pause after ESC or the bound of a begun key is over, or the wait
        }
        std::size_t count = 0;
        const read_step step = the_wait->job.read(std::span{bytes}.subspan(size, 1), count);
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
    if (!the_wait) {
        return;  // ended by a signal already
    }
    // A signal that came during the last read (the hangup with the
    // terminal's end) ends the program as it would.
    const signal_news news = wait_signals::take_news();
    if (news.fatal != 0) {
        end_as(news.fatal);
        return;
    }
    end_wait();
}
