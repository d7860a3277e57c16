// console_watch PROGRAM FUNCTION:KEY...: runs PROGRAM on this console as its
// debugger, holds it at the first call of each FUNCTION of the C runtime
// (_getch, _kbhit), and while it is held writes KEY into the console's
// input, as the keyboard would: ctrl-c or a letter.  Whether the console
// takes a Ctrl-C as a key or as the signal that ends a process depends on
// its input mode at that moment, and the hold makes the moment certain.
// KEY may also be one of the console's control events, ctrl-break,
// ctrl-close, ctrl-logoff or ctrl-shutdown: once the program, let go, reads
// the console in _getch's own mode (0), it gets the event as the console
// hands one over, its control routine started on a thread of its own.
// (Wine's console sends none of them to a program at a Unix terminal:
// GenerateConsoleCtrlEvent fails for Ctrl-Break, and nothing sends the
// others.)
// At the end it writes one line:
//
//   console_watch: held at _getch in mode 0x1f6, _kbhit in mode 0x1f6; Ctrl-C event: no;
//   status 1; mode 0x1f7 before, 0x1f7 after
//
// (on one line), naming only the functions that the program called.  The
// Ctrl-C event is the one the console raises in the program (its debugger
// hears of it first); the modes are the console's input modes, in
// hexadecimal.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A key that the keyboard sends down and up again.
void write_key(HANDLE input, wchar_t character) {
    const bool ctrl_c = character == L'\x03';
    const WORD key_code = ctrl_c ? 'C' : static_cast<WORD>(::VkKeyScanW(character) & 0xFF);
    INPUT_RECORD records[2] = {};
    for (int i = 0; i < 2; ++i) {
        KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        records[i].EventType = KEY_EVENT;
        key.bKeyDown = i == 0 ? TRUE : FALSE;
        key.wRepeatCount = 1;
        key.wVirtualKeyCode = key_code;
        key.wVirtualScanCode = static_cast<WORD>(::MapVirtualKeyW(key_code, MAPVK_VK_TO_VSC));
        key.uChar.UnicodeChar = character;
        key.dwControlKeyState = ctrl_c ? LEFT_CTRL_PRESSED : 0;
    }
    DWORD written = 0;
    if (::WriteConsoleInputW(input, records, 2, &written) == 0 || written != 2) {
        std::fprintf(stderr, "console_watch: cannot write to the console's input\n");
    }
}

DWORD mode_of(HANDLE input) {
    DWORD mode = 0;
    ::GetConsoleMode(input, &mode);
    return mode;
}

constexpr DWORD no_control_event = ~DWORD{0};

// Hands the console's control `event` to `process` as the console does: its
// control routine, started on a thread of its own, calls the process's
// handlers, the default one last.  The routine is in one of Windows' own
// libraries, which every process has at the same address.
void send_control_event(HANDLE process, DWORD event) {
    HMODULE base = ::GetModuleHandleW(L"kernelbase.dll");
    FARPROC routine = base == nullptr ? nullptr : ::GetProcAddress(base, "CtrlRoutine");
    HANDLE thread =
        routine == nullptr
            ? nullptr
            : ::CreateRemoteThread(
                  process, nullptr, 0,
                  reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(routine)),
                  reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "console_watch: cannot hand the control event over\n");
        return;
    }
    ::CloseHandle(thread);
}

// A one-time breakpoint at the start of a function of the C runtime, and
// the key to write while the program is held there.  The runtime is one of
// Windows' own libraries, which every process has at the same address, so
// its address here is its address in the program too.
struct hold {
    std::string function;
    wchar_t key = 0;
    DWORD control_event = no_control_event;  // sent instead of a key
    BYTE* address = nullptr;
    BYTE original = 0;
    bool hit = false;
    DWORD mode = 0;  // the console's input mode while held
};

bool set_breakpoint(HANDLE process, hold& at) {
    HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
    at.address = runtime == nullptr
                     ? nullptr
                     : reinterpret_cast<BYTE*>(::GetProcAddress(runtime, at.function.c_str()));
    BYTE ours = 0;
    const BYTE trap = 0xCC;  // int3
    const bool set =
        at.address != nullptr &&
        ::ReadProcessMemory(process, at.address, &at.original, 1, nullptr) != 0 &&
        ::ReadProcessMemory(::GetCurrentProcess(), at.address, &ours, 1, nullptr) != 0 &&
        ours == at.original && ::WriteProcessMemory(process, at.address, &trap, 1, nullptr) != 0;
    if (set) {
        ::FlushInstructionCache(process, at.address, 1);
    }
    return set;
}

// Takes the breakpoint out again and sends the thread back to the
// instruction it stood for.
void clear_breakpoint(HANDLE process, DWORD thread_id, const hold& at) {
    ::WriteProcessMemory(process, at.address, &at.original, 1, nullptr);
    ::FlushInstructionCache(process, at.address, 1);
    HANDLE thread = ::OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, thread_id);
    if (thread == nullptr) {
        return;
    }
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    if (::GetThreadContext(thread, &context) != 0 &&
        context.Rip == reinterpret_cast<DWORD64>(at.address) + 1) {
        context.Rip -= 1;
        ::SetThreadContext(thread, &context);
    }
    ::CloseHandle(thread);
}

struct watched {
    std::vector<hold> holds;
    const hold* event_due = nullptr;  // whose control event waits for _getch's read
    bool ctrl_c_event = false;
    DWORD status = 0;
};

// What the debugger answers to an exception in the program.
DWORD on_exception(const DEBUG_EVENT& event, HANDLE process, HANDLE input, watched& seen,
                   bool& loaded) {
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loaded) {
        // The loader's breakpoint: the runtime is in by now.
        loaded = true;
        for (hold& at : seen.holds) {
            if (!set_breakpoint(process, at)) {
                std::fprintf(stderr, "console_watch: no breakpoint at %s\n", at.function.c_str());
            }
        }
        return DBG_CONTINUE;
    }
    for (hold& at : seen.holds) {
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && record.ExceptionAddress == at.address &&
            !at.hit) {
            at.hit = true;
            clear_breakpoint(process, event.dwThreadId, at);
            at.mode = mode_of(input);
            if (at.control_event != no_control_event) {
                seen.event_due = &at;
            } else {
                write_key(input, at.key);
            }
            return DBG_CONTINUE;
        }
    }
    seen.ctrl_c_event = seen.ctrl_c_event || record.ExceptionCode == DBG_CONTROL_C;
    return DBG_EXCEPTION_NOT_HANDLED;
}

// Sends the control event that is due once the program reads the console
// in _getch's own mode, or after 30 s all the same.
void send_when_reading(HANDLE process, HANDLE input, watched& seen, ULONGLONG& due_since) {
    if (due_since == 0) {
        due_since = ::GetTickCount64();
    }
    DWORD mode = 0;
    const bool reading = ::GetConsoleMode(input, &mode) != 0 && mode == 0;
    if (reading || ::GetTickCount64() - due_since > 30000) {
        if (!reading) {
            std::fprintf(stderr, "console_watch: the program never read in _getch's mode\n");
        }
        send_control_event(process, seen.event_due->control_event);
        seen.event_due = nullptr;
    }
}

// Runs the program's debug events to its end.
bool follow(HANDLE process, HANDLE input, watched& seen) {
    bool loaded = false;
    ULONGLONG due_since = 0;
    for (;;) {
        DEBUG_EVENT event = {};
        // A control event that is due is looked at every 10 ms.
        if (::WaitForDebugEvent(&event, seen.event_due != nullptr ? 10 : INFINITE) == 0) {
            if (seen.event_due == nullptr) {
                return false;
            }
            send_when_reading(process, input, seen, due_since);
            continue;
        }
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile != nullptr) {
                ::CloseHandle(event.u.CreateProcessInfo.hFile);
            }
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile != nullptr) {
                ::CloseHandle(event.u.LoadDll.hFile);
            }
            break;
        case EXCEPTION_DEBUG_EVENT:
            answer = on_exception(event, process, input, seen, loaded);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            seen.status = event.u.ExitProcess.dwExitCode;
            ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            return true;
        default:
            break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
}

// FUNCTION:KEY, KEY being ctrl-c, one letter or a control event.
bool parse_hold(const char* argument, hold& at) {
    const char* colon = std::strchr(argument, ':');
    if (colon == nullptr) {
        return false;
    }
    at.function.assign(argument, colon);
    const std::string key = colon + 1;
    const struct {
        const char* name;
        DWORD event;
    } control_events[] = {{"ctrl-break", CTRL_BREAK_EVENT},
                          {"ctrl-close", CTRL_CLOSE_EVENT},
                          {"ctrl-logoff", CTRL_LOGOFF_EVENT},
                          {"ctrl-shutdown", CTRL_SHUTDOWN_EVENT}};
    for (const auto& control : control_events) {
        if (key == control.name) {
            at.control_event = control.event;
            return true;
        }
    }
    if (key == "ctrl-c") {
        at.key = L'\x03';
    } else if (key.size() == 1) {
        at.key = static_cast<wchar_t>(key[0]);
    } else {
        return false;
    }
    return true;
}

// The console raises its Ctrl-C event in this process too; it is the
// program's to react to, not ours.
BOOL WINAPI outlive_ctrl_c(DWORD /*event*/) { return TRUE; }

void report(const watched& seen, DWORD mode_before, DWORD mode_after) {
    std::string held;
    for (const hold& at : seen.holds) {
        if (at.hit) {
            char mode[32];
            std::snprintf(mode, sizeof mode, " in mode 0x%lx", at.mode);
            held += (held.empty() ? "" : ", ") + at.function + mode;
        }
    }
    std::printf(
        "\nconsole_watch: held at %s; Ctrl-C event: %s; status %lu; mode 0x%lx before, "
        "0x%lx after\n",
        held.empty() ? "-" : held.c_str(), seen.ctrl_c_event ? "yes" : "no", seen.status,
        mode_before, mode_after);
}

}  // namespace

int main(int argc, char** argv) {
    watched seen;
    for (int i = 2; i < argc; ++i) {
        hold at;
        if (!parse_hold(argv[i], at)) {
            argc = 0;
        }
        seen.holds.push_back(at);
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: console_watch PROGRAM FUNCTION:KEY...\n");
        return 2;
    }
    ::SetConsoleCtrlHandler(outlive_ctrl_c, TRUE);
    HANDLE input =
        ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "console_watch: no console\n");
        return 2;
    }
    const DWORD mode_before = mode_of(input);
    std::string command = std::string("\"") + argv[1] + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION program = {};
    if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
                         nullptr, nullptr, &startup, &program) == 0) {
        std::fprintf(stderr, "console_watch: cannot start %s\n", argv[1]);
        return 2;
    }
    if (!follow(program.hProcess, input, seen)) {
        std::fprintf(stderr, "console_watch: lost the program\n");
        return 2;
    }
    report(seen, mode_before, mode_of(input));
    return 0;
}
