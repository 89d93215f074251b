// Standard output and standard error as the console writes its lines to
// them: what kind of output each is, and writes that wait or that do not.
// The console (src/app/console.cpp) decides from the kind whether a line is
// written by the thread that logs it or handed to its writer thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;

// How a line reaches an output without a thread of its own waiting on it.
enum class OutputKind {
    // A regular file or a device such as /dev/null: a write never waits for a reader.
    Always,
    // A pipe: a line of up to PIPE_BUF bytes, when there is room for it.
    Pipe,
    // A socket (a service manager's journal): sent without waiting, the rest queued.
    Socket,
    // A terminal, or anything else that may hold a write: the writer thread.
    Queued,
};

[[nodiscard]] OutputKind output_kind(int fd);

// Hands all of data to fd (STANDARD_OUTPUT or STANDARD_ERROR), waiting as
// long as the reader takes. A reader that has gone away loses the rest.
void output_write_all(int fd, const char* data, std::size_t length);

// How much of text went out at once to fd, an output of that kind: all of
// it, or part of it (a socket with room for part); nothing when the output
// has no room, or is written only by a thread that may wait (Queued).
[[nodiscard]] std::optional<std::size_t> output_write_now(OutputKind kind, int fd, std::string_view text);

} // namespace platform
