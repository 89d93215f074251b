// Reading and hashing passwords. The terminal's echo is switched off with
// termios for the prompt and restored by a small owner, and by a signal
// handler for the signals that would otherwise leave the terminal silent.
#include "app/password.h"

#include "session/password_cost.h"

#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings to put back if a signal ends the program at the prompt.
termios gSavedTerminal{};
volatile std::sig_atomic_t gTerminalQuiet = 0;
// Ctrl+Z is left alone: a job that stops keeps its terminal's settings, and
// the shell puts its own back meanwhile.
constexpr int QUIET_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_reraise(int signalNumber)
{
    if (gTerminalQuiet != 0)
        (void)::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

// Owns the terminal's echo being off: switches it off, and back on when it
// goes out of scope, with the signal handlers that do the same.
class QuietTerminal {
public:
    QuietTerminal()
    {
        if (::tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(QUIET_SIGNALS); ++i)
            sigaction(QUIET_SIGNALS[i], &action, &previous_[i]);
        termios quiet = gSavedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        gTerminalQuiet = 1;
        quiet_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!quiet_)
            restore();
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;
    ~QuietTerminal() { restore(); }

    [[nodiscard]] bool quiet() const { return quiet_; }

private:
    void restore()
    {
        if (gTerminalQuiet == 0)
            return;
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
        gTerminalQuiet = 0;
        for (std::size_t i = 0; i < std::size(QUIET_SIGNALS); ++i)
            sigaction(QUIET_SIGNALS[i], &previous_[i], nullptr);
    }

    struct sigaction previous_[std::size(QUIET_SIGNALS)] {};
    bool quiet_ = false;
};

// One line of standard input into *line, read byte by byte so that nothing
// after the line is consumed and nothing passes through a stdio buffer.
PasswordInput read_line(Secret* line)
{
    line->clear();
    bool any = false;
    bool tooLong = false;
    for (;;) {
        char c = 0;
        const ssize_t count = ::read(STDIN_FILENO, &c, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return PasswordInput::Failed;
        if (count == 0) {
            if (!any)
                return PasswordInput::NoInput;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (!line->push(c))
            tooLong = true;
    }
    if (tooLong) {
        line->clear();
        return PasswordInput::TooLong;
    }
    if (!line->empty() && line->view().back() == '\r')
        line->drop_last();
    return line->empty() ? PasswordInput::Empty : PasswordInput::Read;
}

void prompt(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

} // namespace

bool Secret::push(char c)
{
    if (length_ >= sizeof text_)
        return false;
    text_[length_++] = c;
    return true;
}

void Secret::drop_last()
{
    if (length_ > 0)
        text_[--length_] = '\0';
}

void Secret::clear()
{
    sodium_memzero(text_, sizeof text_);
    length_ = 0;
}

PasswordInput password_read(Secret* password)
{
    if (::isatty(STDIN_FILENO) == 0)
        return read_line(password);

    QuietTerminal terminal;
    if (!terminal.quiet())
        return PasswordInput::Failed;
    prompt("Password: ");
    PasswordInput first = read_line(password);
    if (first != PasswordInput::Read)
        return first;
    prompt("Password again: ");
    Secret again;
    PasswordInput second = read_line(&again);
    if (second != PasswordInput::Read && second != PasswordInput::Empty) {
        password->clear();
        return second;
    }
    if (again.view() != password->view()) {
        password->clear();
        return PasswordInput::Mismatch;
    }
    return PasswordInput::Read;
}

const char* password_input_problem(PasswordInput result)
{
    switch (result) {
    case PasswordInput::Read: return "";
    case PasswordInput::NoInput: return "no password on standard input";
    case PasswordInput::Empty: return "the password must not be empty";
    case PasswordInput::TooLong:
        static_assert(PASSWORD_MAX == 1024, "the text below names the limit");
        return "the password is longer than 1024 bytes";
    case PasswordInput::Mismatch: return "the two passwords differ; nothing was changed";
    case PasswordInput::Failed: return "the password could not be read from the terminal";
    }
    return "";
}

bool password_hash_make(std::string_view password, std::string* hash)
{
    char text[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(text, password.data(), password.size(), PASSWORD_PASSES, PASSWORD_MEMORY_BYTES,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return false;
    *hash = text;
    return true;
}
