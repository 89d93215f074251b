// The terminal on Linux: termios with tcgetattr and tcsetattr, sigaction
// for the signals that put the settings back, read(2) of standard input.
#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// The terminal's settings to put back if a signal ends the program at the prompt.
termios gSavedTerminal{};
volatile std::sig_atomic_t gTerminalQuiet = 0;
constexpr int QUIET_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The handlers the quiet terminal replaced; one terminal is quiet at a time.
struct sigaction gPrevious[std::size(QUIET_SIGNALS)] {};

void restore_and_reraise(int signalNumber)
{
    if (gTerminalQuiet != 0)
        (void)::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

} // namespace

bool input_is_terminal()
{
    return ::isatty(STDIN_FILENO) != 0;
}

QuietTerminal::QuietTerminal()
{
    if (::tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(QUIET_SIGNALS); ++i)
        sigaction(QUIET_SIGNALS[i], &action, &gPrevious[i]);
    termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    gTerminalQuiet = 1;
    quiet_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!quiet_)
        restore();
}

void QuietTerminal::restore()
{
    if (gTerminalQuiet == 0)
        return;
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
    gTerminalQuiet = 0;
    for (std::size_t i = 0; i < std::size(QUIET_SIGNALS); ++i)
        sigaction(QUIET_SIGNALS[i], &gPrevious[i], nullptr);
}

InputByte read_input_byte(char* c)
{
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, c, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return InputByte::Failed;
        return count == 0 ? InputByte::End : InputByte::Read;
    }
}

} // namespace platform
