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
//
// Ctrl-Break, the console window closed, the user logging off and the
// system shutting down end the program whatever the mode.  A console
// control handler puts the user's mode back first, then leaves the event to
// the default handler, which ends the process as before.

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

// What the console control handler puts back.  The handler runs on a
// thread of its own, which the console starts: it reads only this, written
// before the handler is set and never changed while it is set.
struct mode_to_restore {
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD user_mode = 0;
};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the handler's only way in.
mode_to_restore for_the_handler;

// Puts the user's mode back for the events that end the program whatever
// the mode, and leaves every event to the next handler, the default one
// in the end.
BOOL WINAPI restore_before_the_end(DWORD event) {
    switch (event) {
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        static_cast<void>(::SetConsoleMode(for_the_handler.input, for_the_handler.user_mode));
        break;
    default:
        break;  // Ctrl-C is a key while the mode is changed
    }
    return FALSE;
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
    // A handle whose mode cannot be read is no console.
    if (input == INVALID_HANDLE_VALUE || ::GetConsoleMode(input, &user_mode) == 0) {
        if (input != INVALID_HANDLE_VALUE) {
            static_cast<void>(::CloseHandle(input));  // nothing was changed
        }
        return false;
    }
    // Set before the mode changes, and taken out after it is back.  Where it
    // cannot be set, the wait goes on without it, as it did before it.
    for_the_handler = {input, user_mode};
    const bool handled = ::SetConsoleCtrlHandler(restore_before_the_end, TRUE) != 0;
    // A handle whose mode cannot be set is no console either.
    if (::SetConsoleMode(input, user_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT)) == 0) {
        if (handled) {
            static_cast<void>(::SetConsoleCtrlHandler(restore_before_the_end, FALSE));
        }
        static_cast<void>(::CloseHandle(input));  // nothing was changed
        return false;
    }
    // Keys typed before the prompt appeared do not end the wait; input that
    // cannot be flushed cannot be read either.
    const bool prompted = ::FlushConsoleInputBuffer(input) != 0 && write_prompt(prompt);
    if (prompted) {
        read_key();
    }
    // Should the console have gone meanwhile, there is no mode left to put
    // back.  The mode goes back before the handler is taken out, so that an
    // event in between finds one or the other.
    static_cast<void>(::SetConsoleMode(input, user_mode));
    if (handled) {
        static_cast<void>(::SetConsoleCtrlHandler(restore_before_the_end, FALSE));
    }
    // The handle stays open: a handler that the console started just
    // before it was taken out may still be using it on its thread.  The
    // program ends right after the wait, which closes it.
    return prompted;
}
