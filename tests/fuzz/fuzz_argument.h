// The command argument of a fuzz input: the bytes after the first, up to the
// first NUL, copied into buffer and terminated as the session's line reader
// leaves an argument. The argument is null when the input has no such bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct FuzzArgument {
    char* argument = nullptr;
    std::string_view text;
};

// buffer holds at least size bytes.
inline FuzzArgument fuzz_argument(const std::uint8_t* data, std::size_t size, char* buffer)
{
    FuzzArgument result;
    if (size > 1) {
        result.text = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
        result.text = result.text.substr(0, result.text.find('\0'));
        std::memcpy(buffer, result.text.data(), result.text.size());
        buffer[result.text.size()] = '\0';
        result.argument = buffer;
    }
    return result;
}
