// The socket calls that are the same on both sides of the layer: the owner's
// moves, the local port, sending a whole buffer through the side's own send,
// wait and notification calls, and what a failure's errno value says (the
// Windows side leaves the value the same failure gives on Linux).
#include "platform/socket.h"

#include "platform/notify.h"

#include <cerrno>

namespace platform {

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

SocketHandle Socket::release()
{
    SocketHandle fd = fd_;
    fd_ = NO_SOCKET;
    return fd;
}

void Socket::close()
{
    if (fd_ != NO_SOCKET) {
        socket_close_failok(fd_);
        fd_ = NO_SOCKET;
    }
}

std::uint16_t socket_local_port(SocketHandle fd)
{
    const std::optional<Endpoint> local = socket_local_endpoint(fd);
    return local ? local->port() : 0;
}

SendResult socket_send_all(SocketHandle fd, const void* data, std::size_t length, int stallMs, const Watch& watch)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const std::ptrdiff_t sent = socket_send_some(fd, next, length);
        if (sent < 0) {
            if (!socket_would_block())
                return SendResult::Failed;
            // Full: let a registered write notification fire again once it
            // drains, and wait for it here.
            async_select_rearm(fd);
            const Deadline stall = Deadline::within_ms(stallMs);
            switch (wait_socket(fd, Direction::Write, stall, watch)) {
            case WaitResult::TimedOut: return SendResult::TimedOut;
            case WaitResult::Watched:
            case WaitResult::WatchedInput: return SendResult::Failed;
            case WaitResult::Ready: break;
            }
            continue;
        }
        next += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return SendResult::Sent;
}

bool socket_would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

bool socket_out_of_resources()
{
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}

} // namespace platform
