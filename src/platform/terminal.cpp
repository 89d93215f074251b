// The terminal on Linux: termios for the echo, restored by the owner and by
// a signal handler for the signals that would otherwise leave the terminal
// silent.
#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// The terminal's settings to put back if a signal ends the program at the prompt.
termios gSavedTerminal{};
volatile std::sig_atomic_t gTerminalQuiet = 0;
// Ctrl+Z is left alone: a job that stops keeps its terminal's settings, and
// the shell puts its own back meanwhile.
constexpr int QUIET_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gPrevious[std::size(QUIET_SIGNALS)] {};

void restore_and_reraise(int signalNumber)
{
    if (gTerminalQuiet != 0)
        (void)::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void restore()
{
    if (gTerminalQuiet == 0)
        return;
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
    gTerminalQuiet = 0;
    for (std::size_t i = 0; i < std::size(QUIET_SIGNALS); ++i)
        sigaction(QUIET_SIGNALS[i], &gPrevious[i], nullptr);
}

} // namespace

bool standard_input_is_terminal()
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

QuietTerminal::~QuietTerminal()
{
    restore();
}

long long standard_input_read(void* buffer, std::size_t capacity)
{
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, capacity);
        if (count < 0 && errno == EINTR)
            continue;
        return count;
    }
}

} // namespace platform
