// TCP socket calls on Linux (what both sides share: socket_shared.cpp).
#include "platform/socket.h"

#include "platform/notify.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

void socket_close_failok(SocketHandle fd)
{
    if (fd != NO_SOCKET)
        (void)::close(fd);
}

static int domain_of(Endpoint::Family family)
{
    return family == Endpoint::Family::IPv4 ? AF_INET : AF_INET6;
}

Socket socket_create_tcp(Endpoint::Family family)
{
    return Socket(::socket(domain_of(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

Socket socket_create_tcp_non_blocking(Endpoint::Family family)
{
    return Socket(::socket(domain_of(family), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
}

static bool set_int_option(SocketHandle fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool socket_set_reuse_address(SocketHandle fd)
{
    return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool socket_set_no_delay(SocketHandle fd)
{
    return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool socket_set_cork(SocketHandle fd, bool on)
{
    return set_int_option(fd, IPPROTO_TCP, TCP_CORK, on ? 1 : 0);
}

bool socket_set_oob_inline(SocketHandle fd)
{
    return set_int_option(fd, SOL_SOCKET, SO_OOBINLINE, 1);
}

bool socket_set_non_blocking(SocketHandle fd, bool nonBlocking)
{
    const int old = ::fcntl(fd, F_GETFL);
    if (old < 0)
        return false;
    const int flags = nonBlocking ? (old | O_NONBLOCK) : (old & ~O_NONBLOCK);
    // Already as asked (a data connection's socket is made non-blocking
    // from the start): no second call.
    if (flags == old)
        return true;
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool socket_set_v6_only(SocketHandle fd, bool v6Only)
{
    return set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6Only ? 1 : 0);
}

bool socket_bind(SocketHandle fd, const Endpoint& endpoint)
{
    sockaddr_storage address{};
    const socklen_t length = endpoint.to_sockaddr(&address);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

std::optional<Endpoint> socket_local_endpoint(SocketHandle fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::nullopt;
    return Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), length);
}

bool socket_listen(SocketHandle fd, int backlog)
{
    // A socket whose bind failed must not listen: the kernel would bind it to
    // a port of its own choosing on every address, where no client looks for
    // the server and nobody accepts.
    const std::optional<Endpoint> local = socket_local_endpoint(fd);
    if (!local || local->port() == 0) {
        errno = EINVAL;
        return false;
    }
    return ::listen(fd, backlog) == 0;
}

Socket socket_accept(SocketHandle listenFd, Endpoint* peer, bool nonBlocking)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    int fd;
    do {
        length = sizeof address;
        fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && peer != nullptr)
        *peer = Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length).value_or(Endpoint());
    return Socket(fd);
}

// What SO_ERROR says once a connect has ended: the connection was never
// made (refused, unreachable, no answer), or it was made and is already
// broken (reset or closed at once by a quick peer), which is a transfer
// that breaks, not a connect that failed.
static ConnectResult connect_outcome(SocketHandle fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return ConnectResult::Failed;
    switch (error) {
    case 0: return ConnectResult::Connected;
    case ECONNRESET:
    case EPIPE: return ConnectResult::Broken;
    default: return ConnectResult::Failed;
    }
}

ConnectResult socket_connect(SocketHandle fd, const Endpoint& endpoint, Deadline deadline, const Watch& watch)
{
    if (!socket_set_non_blocking(fd, true))
        return ConnectResult::Failed;
    sockaddr_storage address{};
    const socklen_t length = endpoint.to_sockaddr(&address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0)
        return ConnectResult::Connected;
    // Interrupted, the connect goes on in the background as when it is
    // under way: its outcome is waited for the same way.
    if (errno != EINPROGRESS && errno != EINTR)
        return ConnectResult::Failed;
    switch (wait_socket(fd, Direction::Write, deadline, watch)) {
    case WaitResult::TimedOut: return ConnectResult::TimedOut;
    case WaitResult::Watched:
    case WaitResult::WatchedInput: return ConnectResult::Watched;
    case WaitResult::Ready: break;
    }
    return connect_outcome(fd);
}

bool socket_peer_closed(SocketHandle fd)
{
    pollfd entry{fd, POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::ptrdiff_t socket_send_some(SocketHandle fd, const void* data, std::size_t length)
{
    ssize_t sent;
    do {
        sent = ::send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

std::ptrdiff_t socket_receive(SocketHandle fd, void* buffer, std::size_t capacity)
{
    ssize_t received;
    do {
        received = ::recv(fd, buffer, capacity, 0);
    } while (received < 0 && errno == EINTR);
    int savedErrno = errno;
    async_select_rearm(fd);
    errno = savedErrno;
    return received;
}

ssize_t socket_peek(SocketHandle fd, void* buffer, std::size_t capacity)
{
    ssize_t peeked;
    do {
        peeked = ::recv(fd, buffer, capacity, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    return peeked;
}

std::string socket_error_text(int error)
{
    return std::strerror(error);
}

bool socket_accept_transient()
{
    return socket_would_block() || errno == ECONNABORTED || errno == EPROTO || errno == EINTR;
}

bool socket_wait_writable(SocketHandle fd, int timeoutMs)
{
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        return (entry.revents & POLLOUT) != 0;
    }
}

void socket_shutdown_failok(SocketHandle fd)
{
    if (fd != NO_SOCKET)
        (void)::shutdown(fd, SHUT_RDWR);
}

int lowest_unprivileged_port()
{
    constexpr int CLASSIC_LIMIT = 1024;
    std::FILE* setting = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re");
    if (setting == nullptr)
        return CLASSIC_LIMIT;
    int port = CLASSIC_LIMIT;
    if (std::fscanf(setting, "%d", &port) != 1 || port < 0)
        port = CLASSIC_LIMIT;
    (void)std::fclose(setting);
    return port;
}

std::uint32_t address_from_dotted(const char* text)
{
    in_addr parsed{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &parsed) != 1)
        return 0xFFFFFFFFu;
    return parsed.s_addr;
}

} // namespace platform
