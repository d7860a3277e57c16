// The key wait on a Windows console: the runtime's _getch, which reads the
// console's own keyboard input whatever standard input is, without echo and
// without waiting for a line end.
//
// Ctrl-C is a key for the whole wait.  While the console's input mode holds
// ENABLE_PROCESSED_INPUT, the console turns a Ctrl-C into its Ctrl-C event,
// which ends the process.  _getch takes that flag out only while it reads,
// so a Ctrl-C before its first call or between two of them would end the
// program.  The wait takes it out from its start to its end, and puts the
// user's mode back after the key.

#include "console_key.hpp"

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <conio.h>

namespace {

// What the three steps of the wait share: the console's input, and its mode
// as the user had it.
struct key_wait_state {
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD user_mode = 0;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
key_wait_state state;

// _getch hands an arrow or function key over as two codes, the first 0 or
// 0xE0.
bool is_key_prefix(int code) { return code == 0 || code == 0xE0; }

// The console's input, or INVALID_HANDLE_VALUE where the program has no
// console (a service, a detached process).
HANDLE open_console_input() {
    return ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Takes Ctrl-C out of the console's hands, keeping the user's mode to put
// back.  A handle whose mode cannot be read or set is no console.
bool take_ctrl_c(HANDLE input) {
    if (::GetConsoleMode(input, &state.user_mode) == 0) {
        return false;
    }
    const DWORD key_mode = state.user_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT);
    return ::SetConsoleMode(input, key_mode) != 0;
}

}  // namespace

bool standard_output_is_console() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool begin_key_wait() {
    const HANDLE input = open_console_input();
    if (input == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!take_ctrl_c(input)) {
        ::CloseHandle(input);
        return false;
    }
    state.input = input;
    // Keys typed before "Press Enter" appeared do not end the wait.  Input
    // that cannot be flushed cannot be read either: no wait.
    if (::FlushConsoleInputBuffer(input) == 0) {
        end_key_wait();
        return false;
    }
    return true;
}

void read_key() {
    if (is_key_prefix(::_getch())) {
        ::_getch();
    }
    // The rest of a key that came as several characters.
    while (::_kbhit() != 0) {
        ::_getch();
    }
}

void end_key_wait() {
    // Should the console have gone meanwhile, there is no mode left to put
    // back, and a handle that does not close leaves nothing to undo: what
    // the two calls return changes nothing here.
    static_cast<void>(::SetConsoleMode(state.input, state.user_mode));
    static_cast<void>(::CloseHandle(state.input));
    state.input = INVALID_HANDLE_VALUE;
}
