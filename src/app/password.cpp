// Reading and hashing passwords. The terminal's echo is switched off for
// the prompt by the platform layer's QuietTerminal, which puts it back.
#include "app/password.h"

#include "platform/terminal.h"
#include "session/password_cost.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace {

// One line of standard input into *line, read byte by byte so that nothing
// after the line is consumed and nothing passes through a stdio buffer.
PasswordInput read_line(Secret* line)
{
    line->clear();
    bool any = false;
    bool tooLong = false;
    for (;;) {
        char c = 0;
        const platform::InputByte next = platform::read_input_byte(&c);
        if (next == platform::InputByte::Failed)
            return PasswordInput::Failed;
        if (next == platform::InputByte::End) {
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
    if (!platform::input_is_terminal())
        return read_line(password);

    platform::QuietTerminal terminal;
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
