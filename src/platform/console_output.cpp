// The console's outputs on Linux: fstat tells the kind, poll whether a pipe
// has room, a socket takes what it can without waiting.
#include "platform/console_output.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

static_assert(STANDARD_OUTPUT == STDOUT_FILENO && STANDARD_ERROR == STDERR_FILENO);

OutputKind output_kind(int fd)
{
    struct stat facts{};
    if (::fstat(fd, &facts) != 0)
        return OutputKind::Queued;
    if (S_ISREG(facts.st_mode))
        return OutputKind::Always;
    if (S_ISCHR(facts.st_mode) && ::isatty(fd) == 0)
        return OutputKind::Always;
    if (S_ISFIFO(facts.st_mode))
        return OutputKind::Pipe;
    if (S_ISSOCK(facts.st_mode))
        return OutputKind::Socket;
    return OutputKind::Queued;
}

void output_write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Output inherited in non-blocking mode: wait until it takes more.
            pollfd entry{fd, POLLOUT, 0};
            (void)::poll(&entry, 1, -1);
            continue;
        }
        return;
    }
}

std::optional<std::size_t> output_write_now(OutputKind kind, int fd, std::string_view text)
{
    switch (kind) {
    case OutputKind::Always: output_write_all(fd, text.data(), text.size()); return text.size();
    case OutputKind::Pipe: {
        // Up to PIPE_BUF bytes go in whole once the pipe has room for a page.
        pollfd entry{fd, POLLOUT, 0};
        if (text.size() > PIPE_BUF || ::poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0)
            return std::nullopt;
        output_write_all(fd, text.data(), text.size());
        return text.size();
    }
    case OutputKind::Socket: {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<std::size_t>(sent) > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(sent))
                                                      : std::nullopt;
        // A reader that has gone away loses the line, as with output_write_all.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return std::nullopt;
        return text.size();
    }
    case OutputKind::Queued: break;
    }
    return std::nullopt;
}

} // namespace platform
