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

#include "console.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <conio.h>

namespace {

// _getch hands an arrow or function key over as two codes, the first 0 or
// 0xE0.
bool is_key_prefix(int code) { return code == 0 || code == 0xE0; }

bool standard_output_is_console() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// The console's input, or INVALID_HANDLE_VALUE where the program has no
// console (a service, a detached process).
HANDLE open_console_input() {
    return ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool write_prompt(std::string_view prompt) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (!prompt.empty()) {
        DWORD written = 0;
        if (::WriteFile(output, prompt.data(), static_cast<DWORD>(prompt.size()), &written,
                        nullptr) == 0) {
            return false;
        }
        prompt.remove_prefix(written);
    }
    return true;
}

// The key, and the rest of a key that came as several characters.
void read_key() {
    if (is_key_prefix(::_getch())) {
        ::_getch();
    }
    while (::_kbhit() != 0) {
        ::_getch();
    }
}

}  // namespace

// A console's handles are never non-blocking.
void prepare_standard_input() {}

bool wait_for_key(std::string_view prompt) {
    if (!standard_output_is_console()) {
        return false;
    }
    const HANDLE input = open_console_input();
    DWORD user_mode = 0;
    // A handle whose mode cannot be read or set is no console.
    if (input == INVALID_HANDLE_VALUE || ::GetConsoleMode(input, &user_mode) == 0 ||
        ::SetConsoleMode(input, user_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT)) == 0) {
        if (input != INVALID_HANDLE_VALUE) {
            static_cast<void>(::CloseHandle(input));  // nothing was changed
        }
        return false;
    }
    // Keys typed before the prompt appeared do not end the wait; input that
    // cannot be flushed cannot be read either.
    const bool prompted = ::FlushConsoleInputBuffer(input) != 0 && write_prompt(prompt);
    if (prompted) {
        read_key();
    }
    // Should the console have gone meanwhile, there is no mode left to put
    // back, and a handle that does not close leaves nothing to undo.
    static_cast<void>(::SetConsoleMode(input, user_mode));
    static_cast<void>(::CloseHandle(input));
    return prompted;
}
