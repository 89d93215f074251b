// Standard output and standard error on Linux: fstat(2) and isatty(3) for
// what each is, write(2) and poll(2) for a pipe, send(2) without waiting
// for a socket.
#include "platform/standard_streams.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

OutputKind output_kind(int stream)
{
    struct stat facts {};
    if (::fstat(stream, &facts) != 0)
        return OutputKind::Queued;
    if (S_ISREG(facts.st_mode))
        return OutputKind::Always;
    if (S_ISCHR(facts.st_mode) && ::isatty(stream) == 0)
        return OutputKind::Always;
    if (S_ISFIFO(facts.st_mode))
        return OutputKind::Pipe;
    if (S_ISSOCK(facts.st_mode))
        return OutputKind::Socket;
    return OutputKind::Queued;
}

void output_write_all(int stream, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(stream, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Output inherited in non-blocking mode: wait until it takes more.
            pollfd entry{stream, POLLOUT, 0};
            (void)::poll(&entry, 1, -1);
            continue;
        }
        return;
    }
}

std::size_t pipe_atomic_bytes()
{
    return PIPE_BUF;
}

bool output_pipe_has_room(int stream)
{
    // A pipe counts as writable while it has room for a page.
    pollfd entry{stream, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

std::optional<std::size_t> output_send_now(int stream, const char* data, std::size_t length)
{
    const ssize_t sent = ::send(stream, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0)
        return sent > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(sent)) : std::nullopt;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return std::nullopt;
    return length;
}

} // namespace platform
