// The key wait on a Linux terminal: one loop that takes the terminal as a
// job of a job-control shell, writes the prompt, reads the key whole and
// drops what follows it.  The contributor's guide (doc/hacking.md) tells
// its design, signal by signal.

#include "console.hpp"
#include "key_form.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The rest of a begun key (an arrow key's ESC `[`) may come late over a
// slow link or on a loaded machine.
constexpr steady::duration rest_of_key = 1s;
// ESC alone is a key and also the start of every arrow and function key:
// only a pause tells the two apart.
constexpr steady::duration lone_escape = 100ms;
// The terminals of vim, neovim and emacs write a paste's first byte apart
// from the rest, microseconds later: a key counts as alone once this much
// longer has passed, a scheduler's slice or two on a busy machine, and well
// below what a person notices.
constexpr steady::duration grace_after_key = 20ms;
// A paste comes in pieces as the terminal's input buffer makes room, and
// its sender may be slow to refill it: it is dropped until the terminal has
// been quiet this long ...
constexpr steady::duration quiet_after_paste = 1s;
// ... and for this long at most, for input that never stops (a mouse's
// motion reports).
constexpr steady::duration longest_drop = 5s;
// A shell takes the terminal from a job without a signal to it where a
// launcher that gave the job the foreground ends: the wait looks at the
// foreground this often while it sleeps ...
constexpr steady::duration foreground_look = 1500ms;
// ... and, where the launcher was its parent, whose death comes as a
// continue, this often for this long, since the shell takes the terminal a
// moment after that death.
constexpr steady::duration look_after_death = 100ms;
constexpr steady::duration looking_time = 2s;
// The size of Linux's input buffer, so that one read empties it.
constexpr std::size_t paste_piece = 4096;

// What the key mode turns off: echo, line editing, the keyboard's signals
// and flow control (Ctrl-C, Ctrl-Z and Ctrl-S are keys), and whatever drops
// or changes a key's bytes on the way in (`stty igncr` drops Enter, `istrip`
// halves é).  CR and NL translations stay as the user has them: they change
// no key, and a shell that finds the key mode left behind (dash, after a
// SIGSTOP) still sees Enter end its line.  Output stays as the user has it.
constexpr tcflag_t key_mode_local_off = ECHO | ICANON | ISIG | IEXTEN;
constexpr tcflag_t key_mode_input_off = IXON | IGNCR | ISTRIP;

constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

// Written by the handler; read and cleared where the caught signals are
// blocked, so that the handler cannot run meanwhile.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t fatal_signal = 0;  // the first that came, or 0
volatile std::sig_atomic_t continued = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" {
// Static as well, since C language linkage would make it one symbol for the
// whole program even in an unnamed namespace.
static void record(int signal_number) {
    if (signal_number == SIGCONT) {
        continued = 1;
    } else if (fatal_signal == 0) {
        fatal_signal = signal_number;
    }
}
}

bool is_stop(int signal_number) {
    return std::find(stop_signals.begin(), stop_signals.end(), signal_number) != stop_signals.end();
}

// Signals that nobody can catch, and those whose default leaves the process
// running, which the wait has no reason to take.
bool left_alone(int signal_number) {
    return signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGCHLD ||
           signal_number == SIGURG || signal_number == SIGWINCH;
}

// Lines are edited and the keyboard's signals work: a shell's own settings,
// or the user's.
bool in_line_mode(const termios& found) {
    return (found.c_lflag & ICANON) != 0 && (found.c_lflag & ISIG) != 0;
}

// sigprocmask fails only for a `how` that this code never passes.
void set_mask(const sigset_t& mask) { (void)::sigprocmask(SIG_SETMASK, &mask, nullptr); }

// Blocks every signal; returns the mask that was before.
sigset_t block_all() {
    sigset_t all{};
    sigset_t before{};
    (void)::sigfillset(&all);  // fails only for a null set, as do the calls on sets below
    (void)::sigprocmask(SIG_SETMASK, &all, &before);
    return before;
}

timespec timespec_of(steady::duration span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return {static_cast<std::time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds{span - seconds}.count())};
}

class key_wait {
public:
    // Blocks the signals and sets up their handling, opens the controlling
    // terminal, and asks for a continue where the parent dies.
    explicit key_wait(std::string_view prompt);
    // Puts back the user's settings, then the signals' actions and mask.
    ~key_wait();
    key_wait(const key_wait&) = delete;
    key_wait& operator=(const key_wait&) = delete;

    // False where no descriptor was left, or there is no terminal after all.
    [[nodiscard]] bool ready() const { return terminal >= 0 && stop_watch >= 0; }
    // Returns whether the prompt went out.
    bool run();

private:
    enum class step { writing_prompt, reading_key, dropping, over };
    enum class take_result { done, interrupted, failed };

    void act_on_signals();
    take_result take();
    int make_the_take_calls();
    void give_back();
    [[noreturn]] void end_by(int signal_number);
    void write_prompt();
    void read_key();
    void drop_what_follows();
    void sleep(short events, std::optional<steady::time_point> deadline) const;
    void drop_typed() const;
    [[nodiscard]] bool in_foreground() const { return ::tcgetpgrp(terminal) == ::getpgrp(); }
    [[nodiscard]] bool holds_key_mode(const termios& found) const;
    [[nodiscard]] bool stop_pending() const;

    // What must be put back, and the masks made once from it.
    std::array<struct sigaction, NSIG> earlier_actions{};
    sigset_t start_mask{};
    sigset_t caught{};
    sigset_t watched_stops{};
    sigset_t working_mask{};   // every signal of the wait's blocked
    sigset_t sleeping_mask{};  // the caught ones let in
    sigset_t taking_mask{};    // SIGTTOU let in too, where the job can stop
    int earlier_death_signal = 0;
    pid_t parent = 0;
    int stop_watch = -1;  // a signalfd: polls readable while a watched stop is pending
    int terminal = -1;
    bool can_stop = false;  // SIGTTIN and SIGTTOU were neither ignored nor blocked
    termios user{};
    termios key_mode{};
    bool key_mode_on = false;   // set, and not given back since: the terminal may hold it
    bool user_put_back = true;  // the user's settings written since it was last set

    std::string_view unwritten;
    bool prompt_waited = false;
    step next = step::writing_prompt;
    bool take_due = true;
    std::array<unsigned char, longest_key> key{};
    std::size_t key_size = 0;
    std::optional<steady::time_point> key_deadline;
    steady::time_point quiet_until{};
    steady::time_point drop_end{};
    steady::time_point looks_until{};
};

// Every signal from 1 to SIGRTMAX is caught but the stops, those left alone
// and those that sigaction refuses: glibc keeps 32 and 33 for its threads.
// A signal ignored or blocked at the start stays so (nohup), but SIGCONT,
// by which the wait follows its job.  The stops are left at their default
// action and watched, where they were neither ignored nor blocked.
key_wait::key_wait(std::string_view prompt)
    : start_mask{block_all()}, sleeping_mask{start_mask}, unwritten{prompt} {
    (void)::sigemptyset(&caught);
    (void)::sigemptyset(&watched_stops);
    fatal_signal = 0;
    struct sigaction recorder {};
    recorder.sa_handler = record;
    (void)::sigfillset(&recorder.sa_mask);  // nothing comes in while it records
    recorder.sa_flags = 0;  // no SA_RESTART: a call that a signal interrupts says so
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction& earlier = earlier_actions.at(static_cast<std::size_t>(signal_number));
        if (left_alone(signal_number) || ::sigaction(signal_number, nullptr, &earlier) != 0) {
            continue;
        }
        const bool held_off =
            earlier.sa_handler == SIG_IGN || ::sigismember(&start_mask, signal_number) == 1;
        if (is_stop(signal_number)) {
            if (!held_off) {
                (void)::sigaddset(&watched_stops, signal_number);
                (void)::sigaddset(&sleeping_mask, signal_number);
            }
        } else if (!held_off || signal_number == SIGCONT) {
            (void)::sigaction(signal_number, &recorder, nullptr);  // answered for just above
            (void)::sigaddset(&caught, signal_number);
            (void)::sigdelset(&sleeping_mask, signal_number);
        }
    }
    (void)::sigorset(&working_mask, &sleeping_mask, &caught);
    can_stop =
        ::sigismember(&watched_stops, SIGTTIN) == 1 && ::sigismember(&watched_stops, SIGTTOU) == 1;
    taking_mask = working_mask;
    if (can_stop) {
        taking_mask = sleeping_mask;
        (void)::sigdelset(&taking_mask, SIGTTOU);
    }
    set_mask(working_mask);
    // Only a read would take a stop from it, and the wait never reads it.
    stop_watch = ::signalfd(-1, &watched_stops, SFD_CLOEXEC | SFD_NONBLOCK);
    // Non-blocking, so that the wait sleeps in ppoll only, never in a read
    // or a write.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic by POSIX.
    terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): prctl(2) is variadic.
    // These fail only for an address or a signal number that is not valid.
    (void)::prctl(PR_GET_PDEATHSIG, &earlier_death_signal);
    parent = ::getppid();
    (void)::prctl(PR_SET_PDEATHSIG, SIGCONT);
    // NOLINTEND(cppcoreguidelines-pro-type-vararg)
    continued = ::getppid() != parent ? 1 : 0;  // it died before it could be asked
}

// A stop still pending comes in with the mask, the settings already back;
// so does a signal that came at the very end, at its earlier action.
key_wait::~key_wait() {
    give_back();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): prctl(2) is variadic.
    (void)::prctl(PR_SET_PDEATHSIG, earlier_death_signal);  // as read: valid
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (::sigismember(&caught, signal_number) == 1) {
            (void)::sigaction(signal_number,
                              &earlier_actions.at(static_cast<std::size_t>(signal_number)),
                              nullptr);  // as read: valid
        }
    }
    set_mask(start_mask);
    for (const int descriptor : {terminal, stop_watch}) {
        if (descriptor >= 0) {
            (void)::close(descriptor);  // read and written unbuffered: nothing to lose
        }
    }
}

// One turn per wake-up: act on the signals that came; where the job is in
// the background, give the settings back; take the terminal where that, a
// stop or a continue says so; else take the next step, which sleeps where
// the terminal has nothing for it.
bool key_wait::run() {
    while (next != step::over) {
        act_on_signals();
        if (!in_foreground()) {
            give_back();
            take_due = true;  // the take stops the job until it is in the foreground
        }
        if (take_due) {
            const take_result taken = take();
            if (taken == take_result::failed) {
                break;
            }
            take_due = taken != take_result::done;
            continue;  // a signal let in by the take is acted on before any sleep
        }
        switch (next) {
        case step::writing_prompt:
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
    if (fatal_signal != 0) {
        end_by(fatal_signal);  // it came in the take that failed
    }
    return unwritten.empty();
}

// A fatal signal ends the program here.  A stop is let in once the settings
// are back, and the job stops unless a continue has taken the stop back
// since; the wait then goes on as after a continue.  A continue, however
// the stop came (SIGSTOP, which nobody sees, included), drops the key begun
// before it and takes the terminal again; where the parent has died, the
// wait also looks at the foreground a while.
void key_wait::act_on_signals() {
    if (fatal_signal != 0) {
        end_by(fatal_signal);
    }
    while (stop_pending()) {
        give_back();
        sigset_t stopping = working_mask;
        for (const int stop_signal : stop_signals) {
            if (::sigismember(&watched_stops, stop_signal) == 1) {
                (void)::sigdelset(&stopping, stop_signal);
            }
        }
        set_mask(stopping);
        set_mask(working_mask);
        continued = 1;
    }
    if (continued != 0) {
        continued = 0;
        key_size = 0;
        key_deadline.reset();
        take_due = true;
        if (::getppid() != parent) {
            parent = ::getppid();
            looks_until = steady::now() + looking_time;
        }
    }
}

// The calls are made with SIGTTOU let in at its default action, so that
// the terminal itself decides, in the call, whether the job may make them:
// in the background it stops the job, and the kernel makes the call again
// once the job is continued.  A lost race for the foreground thus stops the
// job instead of overwriting the shell's settings.  The caught signals come
// in too, so that `kill %1` ends a job stopped in a call; where one came as
// they were let in, no call is made.  A job that cannot stop would stop its
// whole process group: it makes them only where it finds itself in the
// foreground, with SIGTTOU held off.
key_wait::take_result key_wait::take() {
    if (stop_pending()) {
        return take_result::interrupted;
    }
    if (!can_stop && !in_foreground()) {
        return take_result::failed;
    }
    set_mask(taking_mask);
    const int error = fatal_signal != 0 || continued != 0 ? EINTR : make_the_take_calls();
    set_mask(working_mask);
    if (error == 0) {
        return take_result::done;
    }
    return error == EINTR ? take_result::interrupted : take_result::failed;
}

// Returns 0, or the errno of the call that failed.  The user's settings are
// read again at each take, so that what stty changed while the job was
// stopped is what goes back at the end; but where they were not put back
// since the key mode was set, the terminal may still hold the key mode,
// changed from outside, left behind by a shell that puts no settings back
// (dash, after a SIGSTOP), or put back by one that saved it at the stop
// (fish): then only settings in line mode count as the user's.  Until the
// prompt is out, what was typed is dropped: it was typed before it appeared.
int key_wait::make_the_take_calls() {
    // A change that changes nothing, for the terminal to refuse.
    if (can_stop && ::tcsetpgrp(terminal, ::getpgrp()) != 0) {
        return errno;
    }
    termios found{};
    if (::tcgetattr(terminal, &found) != 0) {
        return errno;
    }
    if (user_put_back || in_line_mode(found)) {
        user = found;
    }
    key_mode = user;
    key_mode.c_lflag &= ~key_mode_local_off;
    key_mode.c_iflag &= ~key_mode_input_off;
    key_mode.c_cc[VMIN] = 1;  // a read returns each byte as it comes
    key_mode.c_cc[VTIME] = 0;
    if (::tcsetattr(terminal, TCSANOW, &key_mode) != 0) {
        return errno;  // nothing was set: the next take reads the settings again
    }
    key_mode_on = true;
    user_put_back = false;
    if (next == step::writing_prompt && ::tcflush(terminal, TCIFLUSH) != 0) {
        return errno;
    }
    return 0;
}

// Where the key mode may be on, the user's settings go back: in the
// foreground always, whatever was changed from outside meanwhile; in the
// background only where the terminal holds exactly the key mode as it was
// set, never over a shell's line editor, even one built on the key mode
// (zsh's, where zsh kept it as its own).  With SIGTTOU blocked, as here,
// the terminal lets a job in the background change it, so this never stops
// the job.  What was typed is dropped in the foreground only, where it is
// still the job's.
void key_wait::give_back() {
    if (!key_mode_on) {
        return;
    }
    key_mode_on = false;
    termios found{};
    if (in_foreground() || (::tcgetattr(terminal, &found) == 0 && holds_key_mode(found))) {
        (void)::tcsetattr(terminal, TCSANOW, &user);  // refused: the terminal has hung up
        user_put_back = true;
    }
    drop_typed();
}

// The settings as the take set them, every flag and control character.
bool key_wait::holds_key_mode(const termios& found) const {
    return found.c_iflag == key_mode.c_iflag && found.c_oflag == key_mode.c_oflag &&
           found.c_cflag == key_mode.c_cflag && found.c_lflag == key_mode.c_lflag &&
           std::equal(std::begin(found.c_cc), std::end(found.c_cc), std::begin(key_mode.c_cc));
}

// Let in with the others, a signal that came after it would come in first
// where its number is lower (SIGINT after SIGTERM): it is let in alone, at
// its earlier action.  One that a sanitizer's runtime had taken over may
// return.
void key_wait::end_by(int signal_number) {
    give_back();
    (void)::sigaction(signal_number, &earlier_actions.at(static_cast<std::size_t>(signal_number)),
                      nullptr);    // as read: valid
    (void)::raise(signal_number);  // to itself, a signal it has: cannot fail
    // cppcheck-suppress unreachableCode ; raise() returns: the signal is blocked
    sigset_t alone = working_mask;
    (void)::sigdelset(&alone, signal_number);
    set_mask(alone);
    std::_Exit(128 + signal_number);  // the status a shell gives an end by it
}

bool key_wait::stop_pending() const {
    sigset_t pending{};
    (void)::sigpending(&pending);  // fails only for a bad address
    return std::any_of(stop_signals.begin(), stop_signals.end(), [&](int stop_signal) {
        return ::sigismember(&watched_stops, stop_signal) == 1 &&
               ::sigismember(&pending, stop_signal) == 1;
    });
}

void key_wait::drop_typed() const {
    if (in_foreground()) {
        (void)::tcflush(terminal, TCIFLUSH);  // refused: nothing of the job's to drop
    }
}

// As much of the prompt as the terminal takes; where it takes none (it has
// stopped reading, or another writer filled it), the wait sleeps with the
// signals let in instead of blocking in the write.
void key_wait::write_prompt() {
    const ssize_t written = ::write(terminal, unwritten.data(), unwritten.size());
    if (written > 0) {
        unwritten.remove_prefix(static_cast<std::size_t>(written));
    }
    if (unwritten.empty()) {
        if (prompt_waited) {
            drop_typed();  // typed while it waited, so before it appeared
        }
        next = step::reading_key;
    } else if (written >= 0 || errno == EAGAIN) {
        prompt_waited = true;
        sleep(POLLOUT, std::nullopt);
    } else {
        next = step::over;  // hung up: the caller writes it, and is told why
    }
}

// One byte at a time, until the key is whole by the form of its bytes.  A
// read refused (the terminal hung up, or the job is in the background)
// sends the wait to the look and the take, which tell which.
void key_wait::read_key() {
    const steady::time_point looked = steady::now();  // before the read that may find nothing
    const ssize_t got = ::read(terminal, &key.at(key_size), 1);
    if (got < 0 && errno == EAGAIN) {
        if (key_deadline && looked >= *key_deadline) {
            next = step::over;  // ESC alone, or a begun key whose rest never came
        } else {
            sleep(POLLIN, key_deadline);
        }
        return;
    }
    if (got <= 0) {
        take_due = true;
        return;
    }
    ++key_size;
    const key_state progress = key_progress({key.data(), key_size});
    const steady::time_point at = steady::now();
    if (progress == key_state::whole) {
        next = step::dropping;
        quiet_until = at + grace_after_key;
        drop_end = at + longest_drop;
    } else {
        key_deadline = at + (progress == key_state::escape_alone ? lone_escape : rest_of_key);
    }
}

// What follows the key at once (a paste, keys typed ahead) is read and
// dropped, so that none of it reaches the shell.  A read that finds nothing
// is judged by the clock read before it: a program made to wait for a
// processor after the read would find the quiet longer than it was.
void key_wait::drop_what_follows() {
    std::array<unsigned char, paste_piece> dropped{};
    const steady::time_point looked = steady::now();
    const ssize_t got = ::read(terminal, dropped.data(), dropped.size());
    if (got > 0) {
        const steady::time_point at = steady::now();
        quiet_until = std::min(at + quiet_after_paste, drop_end);
        next = at >= drop_end ? step::over : next;
    } else if (got < 0 && errno == EAGAIN && looked < quiet_until) {
        sleep(POLLIN, quiet_until);
    } else {
        next = step::over;  // quiet long enough, or the terminal refused
    }
}

// Until the terminal is ready for `events`, a watched stop is pending, a
// caught signal comes, the deadline passes, or the next look at the
// foreground is due.
void key_wait::sleep(short events, std::optional<steady::time_point> deadline) const {
    const steady::time_point now = steady::now();
    const steady::time_point look = now + (now < looks_until ? look_after_death : foreground_look);
    const timespec left = timespec_of(
        std::max(steady::duration::zero(), std::min(deadline.value_or(look), look) - now));
    std::array<pollfd, 2> watched{pollfd{terminal, events, 0}, pollfd{stop_watch, POLLIN, 0}};
    // Whatever woke it, the next turn looks: the result says nothing more.
    (void)::ppoll(watched.data(), watched.size(), &left, &sleeping_mask);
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

// A shell without job control starts a command with `&` with SIGINT and
// SIGQUIT ignored: a script does, and so does `(matrix-traversal < rows &)`
// at an interactive shell.  Nobody can bring such a job to the foreground,
// and its shell may take the terminal back at any moment, so it does not
// wait.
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
    key_wait wait{prompt};
    return wait.ready() && wait.run();
}
