// Standard output and standard error on Windows. A disk file or the NUL
// device never waits for a reader; a console can (a selection in it pauses
// every write) and a pipe can, with no way to ask whether it has room: both
// are written by the console's writer thread. Nothing is a socket.
#include "platform/standard_streams.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace platform {

namespace {

// The standard streams carry the same bytes as on Linux: every line ends in
// a line feed alone (which a console shows as a new line), and nothing read
// is changed. Set before anything of the program runs.
struct BinaryStandardStreams {
    BinaryStandardStreams()
    {
        (void)::_setmode(::_fileno(stdin), _O_BINARY);
        (void)::_setmode(::_fileno(stdout), _O_BINARY);
        (void)::_setmode(::_fileno(stderr), _O_BINARY);
    }
};
const BinaryStandardStreams gBinaryStandardStreams;

HANDLE handle_of(int stream)
{
    return ::GetStdHandle(stream == STANDARD_ERROR ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

} // namespace

OutputKind output_kind(int stream)
{
    HANDLE output = handle_of(stream);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return OutputKind::Always; // nowhere to write: nothing ever waits
    switch (::GetFileType(output)) {
    case FILE_TYPE_DISK: return OutputKind::Always;
    case FILE_TYPE_CHAR: {
        DWORD mode = 0;
        // A character device that is no console (NUL) takes everything at once.
        return ::GetConsoleMode(output, &mode) ? OutputKind::Queued : OutputKind::Always;
    }
    default: return OutputKind::Queued;
    }
}

void output_write_all(int stream, const char* data, std::size_t length)
{
    HANDLE output = handle_of(stream);
    while (length > 0) {
        const DWORD chunk = length > 0x10000u ? 0x10000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!::WriteFile(output, data, chunk, &written, nullptr) || written == 0)
            return; // a reader that has gone away loses the rest
        data += written;
        length -= written;
    }
}

std::size_t pipe_atomic_bytes()
{
    // No pipe is written directly (output_kind never says Pipe here).
    return 0;
}

bool output_pipe_has_room(int)
{
    return false;
}

std::optional<std::size_t> output_send_now(int, const char*, std::size_t)
{
    // Standard output is never a socket here (output_kind never says Socket).
    return std::nullopt;
}

} // namespace platform
