// Standard output and standard error as the console writes them: what kind
// of file each is, and writes that wait as long as the reader takes, or not
// at all. The console decides from the kind whether the thread that logs a
// line may write it itself.
#pragma once

#include <cstddef>
#include <optional>

namespace platform {

// The two streams, as the console's tables index them.
inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;

// How a line reaches a stream without a thread of its own waiting on it.
enum class OutputKind {
    // A regular file or a device such as /dev/null: a write never waits for a reader.
    Always,
    // A pipe: a line of up to pipe_atomic_bytes(), when it has room.
    Pipe,
    // A socket (a service manager's journal): sent without waiting, the rest queued.
    Socket,
    // A terminal, or anything else that may hold a write: the writer thread.
    Queued,
};
[[nodiscard]] OutputKind output_kind(int stream);

// Hands all of data to the stream, waiting as long as the reader takes. A
// reader that has gone away loses the rest.
void output_write_all(int stream, const char* data, std::size_t length);
// The most a pipe takes in one write without mixing it with another's.
[[nodiscard]] std::size_t pipe_atomic_bytes();
// A pipe: true when it has room for a write now.
[[nodiscard]] bool output_pipe_has_room(int stream);
// A socket: one send that does not wait. The count taken (at least 1);
// nothing when it takes nothing now; all of it when the reader has gone
// away, which loses it, as output_write_all does.
[[nodiscard]] std::optional<std::size_t> output_send_now(int stream, const char* data, std::size_t length);

} // namespace platform
