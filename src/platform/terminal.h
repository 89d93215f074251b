// Standard input as a password prompt reads it: whether it is a terminal,
// the terminal's echo switched off for as long as an owner lives (and put
// back by the signals that would otherwise end the program with a silent
// terminal), and one byte at a time, so that nothing after a line is
// consumed and nothing passes through a buffer of the C library.
#pragma once

namespace platform {

// True when standard input is a terminal.
[[nodiscard]] bool input_is_terminal();

// Owns the terminal's echo being off: switches it off (the line feed still
// echoes), and back on when it goes out of scope. SIGINT, SIGTERM, SIGHUP
// and SIGQUIT put it back too before they end the program; Ctrl+Z is left
// alone, as a stopped job keeps its terminal's settings and the shell puts
// its own back meanwhile.
class QuietTerminal {
public:
    QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;
    ~QuietTerminal() { restore(); }

    // False when the echo could not be switched off (then nothing changed).
    [[nodiscard]] bool quiet() const { return quiet_; }

private:
    void restore();
    bool quiet_ = false;
};

enum class InputByte {
    Read,   // *c holds the next byte
    End,    // standard input has ended
    Failed, // it cannot be read
};
[[nodiscard]] InputByte read_input_byte(char* c);

} // namespace platform
