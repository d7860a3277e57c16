// The key wait on a Windows console: the runtime's _getch, which reads the
// console's own keyboard input whatever standard input is, without echo and
// without waiting for a line end.

#include "console_key.hpp"

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <conio.h>

namespace {

// _getch hands an arrow or function key over as two codes, the first 0 or
// 0xE0.
bool is_key_prefix(int code) { return code == 0 || code == 0xE0; }

// Opens the console's input, or fails where the program has no console (a
// service, a detached process); _getch would have nothing to read there.
HANDLE open_console_input() {
    HANDLE input =
        ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode) == 0) {
        ::CloseHandle(input);
        return INVALID_HANDLE_VALUE;
    }
    return input;
}

}  // namespace

bool standard_output_is_console() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool begin_key_wait() {
    HANDLE input = open_console_input();
    if (input == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Keys typed before "Press Enter" appeared do not end the wait.
    ::FlushConsoleInputBuffer(input);
    ::CloseHandle(input);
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

void end_key_wait() {}
