// Passwords typed by the administrator: read from the terminal without echo
// (twice, to catch a typing error) or as one line of standard input, and
// turned into the Argon2id hash string that the settings keep. A password
// lives only in a Secret, which wipes it when it goes; it is never echoed,
// printed, logged or written anywhere but as its hash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t PASSWORD_MAX = 1024;

// A password in a fixed buffer that is never reallocated (so no stray copy
// is left in freed memory) and wiped when it goes out of scope.
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { clear(); }

    [[nodiscard]] std::string_view view() const { return {text_, length_}; }
    [[nodiscard]] bool empty() const { return length_ == 0; }
    // Appends one byte; false when the buffer is full.
    bool push(char c);
    void drop_last();
    void clear();

private:
    char text_[PASSWORD_MAX] = {};
    std::size_t length_ = 0;
};

enum class PasswordInput {
    Read,     // *password holds it
    NoInput,  // standard input ended before a line
    Empty,    // the line was empty
    TooLong,  // longer than PASSWORD_MAX bytes
    Mismatch, // the two lines typed at the terminal differ
    Failed,   // the terminal could not be read or set
};

// Reads a new password. From a terminal on standard input: prompts on
// standard error, twice, with echo off (and back on whatever happens,
// Ctrl+C included). Otherwise: one line of standard input, a CR before its
// line feed dropped.
[[nodiscard]] PasswordInput password_read(Secret* password);

// The one line of standard error that tells what went wrong, without the
// program's name.
[[nodiscard]] const char* password_input_problem(PasswordInput result);

// The hash string of password at the cost --hash-password makes
// (PASSWORD_MEMORY_BYTES and PASSWORD_PASSES, the least the settings
// accept); false when
// memory ran out. libsodium must have been started.
[[nodiscard]] bool password_hash_make(std::string_view password, std::string* hash);
