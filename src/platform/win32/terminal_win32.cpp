// The console on Windows: its input mode for the echo, put back by the
// owner and by the console's control handler when Ctrl+C or Ctrl+Break ends
// the program at the prompt; ReadFile of standard input, one byte at a time.
#include "platform/terminal.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

DWORD gSavedMode = 0;
std::atomic<bool> gQuiet{false};

void put_back()
{
    if (gQuiet.exchange(false))
        (void)::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), gSavedMode);
}

BOOL WINAPI put_back_on_control(DWORD)
{
    put_back();
    return FALSE; // the next handler (or Windows) ends the program
}

} // namespace

bool input_is_terminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

QuietTerminal::QuietTerminal()
{
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!::GetConsoleMode(input, &gSavedMode))
        return;
    (void)::SetConsoleCtrlHandler(put_back_on_control, TRUE);
    gQuiet = true;
    quiet_ = ::SetConsoleMode(input, gSavedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    if (!quiet_)
        restore();
}

void QuietTerminal::restore()
{
    if (!gQuiet)
        return;
    put_back();
    (void)::SetConsoleCtrlHandler(put_back_on_control, FALSE);
}

InputByte read_input_byte(char* c)
{
    DWORD read = 0;
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), c, 1, &read, nullptr)) {
        // A pipe whose writer has gone is the end of the input.
        return ::GetLastError() == ERROR_BROKEN_PIPE ? InputByte::End : InputByte::Failed;
    }
    if (read == 0)
        return InputByte::End;
    // The end of a line typed without echo is shown, as Linux's ECHONL does.
    if (gQuiet && *c == '\n')
        (void)::WriteConsoleW(::GetStdHandle(STD_ERROR_HANDLE), L"\r\n", 2, nullptr, nullptr);
    return InputByte::Read;
}

} // namespace platform
