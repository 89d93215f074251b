// Standard input as the administrator's terminal: whether it is one, its
// echo switched off while a password is typed, and reads of it that pass
// through no buffer of the C library (so nothing after a line is consumed).
#pragma once

#include <cstddef>

namespace platform {

[[nodiscard]] bool standard_input_is_terminal();

// Switches the echo of standard input's terminal off, and back on when it
// goes out of scope, or when a signal (Ctrl+C) ends the program meanwhile.
// One at a time.
class QuietTerminal {
public:
    QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;
    ~QuietTerminal();

    // True when the echo is off.
    [[nodiscard]] bool quiet() const { return quiet_; }

private:
    bool quiet_ = false;
};

// One read of standard input: the count read, 0 at its end, -1 when it
// failed (a signal that interrupts it is not a failure: the read goes on).
[[nodiscard]] long long standard_input_read(void* buffer, std::size_t capacity);

} // namespace platform
