// The console on Windows: its input mode for the echo, put back by the
// owner and by the console's control handler when Ctrl+C ends the program
// at the prompt.
#include "platform/terminal.h"

#include "platform/win32/text_win32.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace platform {

namespace {

DWORD gSavedMode = 0;
std::atomic<bool> gQuiet{false};

void restore()
{
    if (gQuiet.exchange(false))
        (void)::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), gSavedMode);
}

BOOL WINAPI restore_on_control(DWORD)
{
    restore();
    return FALSE; // the next handler (or Windows) ends the program
}

} // namespace

bool standard_input_is_terminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

QuietTerminal::QuietTerminal()
{
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!::GetConsoleMode(input, &gSavedMode))
        return;
    (void)::SetConsoleCtrlHandler(restore_on_control, TRUE);
    gQuiet = true;
    quiet_ = ::SetConsoleMode(input, gSavedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    if (!quiet_)
        restore();
}

QuietTerminal::~QuietTerminal()
{
    restore();
    (void)::SetConsoleCtrlHandler(restore_on_control, FALSE);
}

long long standard_input_read(void* buffer, std::size_t capacity)
{
    DWORD read = 0;
    const DWORD want = capacity > 0x10000u ? 0x10000u : static_cast<DWORD>(capacity);
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, want, &read, nullptr)) {
        // A pipe whose writer has gone is the end of the input.
        if (::GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        win32::errno_from_win32();
        return -1;
    }
    // The end of a line typed without echo is shown, as Linux's ECHONL does.
    if (gQuiet && std::memchr(buffer, '\n', read) != nullptr)
        (void)::WriteConsoleW(::GetStdHandle(STD_ERROR_HANDLE), L"\r\n", 2, nullptr, nullptr);
    return read;
}

} // namespace platform
