// TCP socket calls on Winsock 2 (what both sides share: socket_shared.cpp).
// that the same failure gives on Linux (text_win32.cpp), so that the callers'
// checks (socket_would_block, the accept path's out-of-descriptors pause) read
// the same on both sides. Waits use WSAPoll (wait_win32.cpp), but for a
// connect's outcome, which select reports where WSAPoll of Windows 10 before
// 2004 and Server 2016 never reports a failed connect.
#include "platform/socket.h"

#include "platform/main_thread.h"
#include "platform/notify.h"
#include "platform/win32/text_win32.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

namespace platform {

namespace {

// Winsock is started once, before anything of the program runs, and stays
// up until the process ends.
struct WinsockStart {
    WinsockStart()
    {
        WSADATA data{};
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
    }
};
const WinsockStart gWinsock;

SOCKET raw(SocketHandle fd)
{
    return static_cast<SOCKET>(fd);
}

bool failed_with_errno(int result)
{
    if (result == SOCKET_ERROR) {
        win32::errno_from_winsock();
        return true;
    }
    return false;
}

int domain_of(Endpoint::Family family)
{
    return family == Endpoint::Family::IPv4 ? AF_INET : AF_INET6;
}

Socket create(Endpoint::Family family, bool nonBlocking)
{
    // Not inherited by any program this one starts.
    const SOCKET fd = ::WSASocketW(domain_of(family), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) {
        win32::errno_from_winsock();
        return Socket();
    }
    Socket socket(static_cast<SocketHandle>(fd));
    if (nonBlocking && !socket_set_non_blocking(socket.get(), true))
        return Socket();
    return socket;
}

bool set_int_option(SocketHandle fd, int level, int name, int value)
{
    return !failed_with_errno(
        ::setsockopt(raw(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value));
}

constexpr short HANG_UP_EVENTS = POLLHUP | POLLERR | POLLNVAL;

} // namespace

void socket_close_failok(SocketHandle fd)
{
    if (fd != NO_SOCKET)
        (void)::closesocket(raw(fd));
}

Socket socket_create_tcp(Endpoint::Family family)
{
    return create(family, false);
}

Socket socket_create_tcp_non_blocking(Endpoint::Family family)
{
    return create(family, true);
}

bool socket_set_reuse_address(SocketHandle fd)
{
    // Windows binds a port that only closed connections still hold without
    // being asked (what SO_REUSEADDR asks of Linux), and its own
    // SO_REUSEADDR would let another program bind the same port and take
    // the connections: this socket keeps its port to itself instead.
    return set_int_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

bool socket_set_no_delay(SocketHandle fd)
{
    return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool socket_set_cork(SocketHandle, bool)
{
    // Winsock has no way to hold partly filled segments back.
    errno = ENOTSUP;
    return false;
}

bool socket_set_oob_inline(SocketHandle fd)
{
    return set_int_option(fd, SOL_SOCKET, SO_OOBINLINE, 1);
}

bool socket_set_non_blocking(SocketHandle fd, bool nonBlocking)
{
    u_long mode = nonBlocking ? 1 : 0;
    return !failed_with_errno(::ioctlsocket(raw(fd), FIONBIO, &mode));
}

bool socket_set_v6_only(SocketHandle fd, bool v6Only)
{
    return set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6Only ? 1 : 0);
}

bool socket_bind(SocketHandle fd, const Endpoint& endpoint)
{
    sockaddr_storage address{};
    const int length = endpoint.to_sockaddr(&address);
    return !failed_with_errno(::bind(raw(fd), reinterpret_cast<sockaddr*>(&address), length));
}

std::optional<Endpoint> socket_local_endpoint(SocketHandle fd)
{
    sockaddr_storage local{};
    int length = sizeof local;
    if (failed_with_errno(::getsockname(raw(fd), reinterpret_cast<sockaddr*>(&local), &length)))
        return std::nullopt;
    return Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), length);
}

bool socket_listen(SocketHandle fd, int backlog)
{
    // A socket whose bind failed must not listen (Winsock refuses it too).
    const std::optional<Endpoint> local = socket_local_endpoint(fd);
    if (!local || local->port() == 0) {
        errno = EINVAL;
        return false;
    }
    return !failed_with_errno(::listen(raw(fd), backlog));
}

Socket socket_accept(SocketHandle listenFd, Endpoint* peer, bool nonBlocking)
{
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET fd = ::accept(raw(listenFd), reinterpret_cast<sockaddr*>(&address), &length);
    if (fd == INVALID_SOCKET) {
        win32::errno_from_winsock();
        return Socket();
    }
    Socket accepted(static_cast<SocketHandle>(fd));
    // An accepted socket inherits the listener's notifications and, with
    // them, non-blocking mode: it starts with neither, as on Linux.
    (void)::WSAEventSelect(fd, nullptr, 0);
    if (!socket_set_non_blocking(accepted.get(), nonBlocking))
        return Socket();
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
    if (peer != nullptr)
        *peer = Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length).value_or(Endpoint());
    return accepted;
}

namespace {

ConnectResult connect_outcome(SocketHandle fd)
{
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(raw(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return ConnectResult::Failed;
    switch (error) {
    case 0: return ConnectResult::Connected;
    case WSAECONNRESET:
    case WSAECONNABORTED: return ConnectResult::Broken;
    default: return ConnectResult::Failed;
    }
}

// Waits for a connect's outcome with select: writable when it was made,
// in the exception set when it failed; the watched connection's hang-up and
// the stop are looked at between slices of at most 100 ms, so that either
// ends the wait within that much.
ConnectResult wait_connected(SocketHandle fd, Deadline deadline, const Watch& watch)
{
    constexpr int SLICE_MS = 100;
    for (;;) {
        int waitMs = deadline.remaining_ms();
        if (waitMs < 0 || waitMs > SLICE_MS)
            waitMs = SLICE_MS;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(raw(fd), &writable);
        FD_SET(raw(fd), &failed);
        timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, waitMs < 0 ? nullptr : &limit);
        if (ready == SOCKET_ERROR)
            return ConnectResult::Failed;
        if (ready > 0)
            return connect_outcome(fd);
        if ((watch.connection != nullptr && socket_peer_closed(watch.connection->socket())) ||
            main_thread_stopping())
            return ConnectResult::Watched;
        if (deadline.passed())
            return ConnectResult::TimedOut;
    }
}

} // namespace

ConnectResult socket_connect(SocketHandle fd, const Endpoint& endpoint, Deadline deadline, const Watch& watch)
{
    if (!socket_set_non_blocking(fd, true))
        return ConnectResult::Failed;
    sockaddr_storage address{};
    const int length = endpoint.to_sockaddr(&address);
    if (::connect(raw(fd), reinterpret_cast<sockaddr*>(&address), length) == 0)
        return ConnectResult::Connected;
    win32::errno_from_winsock();
    if (errno != EWOULDBLOCK && errno != EINPROGRESS && errno != EINTR)
        return ConnectResult::Failed;
    return wait_connected(fd, deadline, watch);
}

bool socket_peer_closed(SocketHandle fd)
{
    WSAPOLLFD entry{raw(fd), 0, 0};
    const int ready = ::WSAPoll(&entry, 1, 0);
    return ready > 0 && (entry.revents & HANG_UP_EVENTS) != 0;
}

std::ptrdiff_t socket_send_some(SocketHandle fd, const void* data, std::size_t length)
{
    const int count = length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    const int sent = ::send(raw(fd), static_cast<const char*>(data), count, 0);
    if (sent == SOCKET_ERROR) {
        win32::errno_from_winsock();
        return -1;
    }
    return sent;
}

std::ptrdiff_t socket_receive(SocketHandle fd, void* buffer, std::size_t capacity)
{
    const int count = capacity > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
    const int received = ::recv(raw(fd), static_cast<char*>(buffer), count, 0);
    if (received == SOCKET_ERROR) {
        win32::errno_from_winsock();
        // A connection the peer reset is a failed receive, as on Linux.
        return -1;
    }
    // Winsock lets FD_READ fire again by itself on every receive.
    return received;
}

std::ptrdiff_t socket_peek(SocketHandle fd, void* buffer, std::size_t capacity)
{
    // Winsock has no MSG_DONTWAIT: a socket with nothing to read is not asked.
    WSAPOLLFD entry{raw(fd), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&entry, 1, 0);
    if (ready == SOCKET_ERROR) {
        win32::errno_from_winsock();
        return -1;
    }
    if (ready == 0) {
        errno = EWOULDBLOCK;
        return -1;
    }
    const int count = capacity > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
    const int peeked = ::recv(raw(fd), static_cast<char*>(buffer), count, MSG_PEEK);
    if (peeked == SOCKET_ERROR) {
        win32::errno_from_winsock();
        return -1;
    }
    return peeked;
}

std::string socket_error_text(int error)
{
    // The words of Linux's strerror for the values beyond the classic ones.
    switch (error) {
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case EHOSTUNREACH: return "No route to host";
    case EINPROGRESS: return "Operation now in progress";
    case EMSGSIZE: return "Message too long";
    case ENETDOWN: return "Network is down";
    case ENETRESET: return "Network dropped connection on reset";
    case ENETUNREACH: return "Network is unreachable";
    case ENOBUFS: return "No buffer space available";
    case ENOTCONN: return "Transport endpoint is not connected";
    case ENOTSUP: return "Operation not supported";
    case ETIMEDOUT: return "Connection timed out";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: return std::strerror(error);
    }
}

bool socket_accept_transient()
{
    return socket_would_block() || errno == ECONNABORTED || errno == ECONNRESET || errno == EINTR;
}

bool socket_wait_writable(SocketHandle fd, int timeoutMs)
{
    WSAPOLLFD entry{raw(fd), POLLWRNORM, 0};
    const int ready = ::WSAPoll(&entry, 1, timeoutMs);
    if (ready <= 0)
        return false;
    return (entry.revents & POLLWRNORM) != 0;
}

void socket_shutdown_failok(SocketHandle fd)
{
    if (fd != NO_SOCKET)
        (void)::shutdown(raw(fd), SD_BOTH);
}

int lowest_unprivileged_port()
{
    // Windows reserves no ports for an administrator.
    return 1;
}

std::uint32_t address_from_dotted(const char* text)
{
    in_addr parsed{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &parsed) != 1)
        return 0xFFFFFFFFu;
    return parsed.s_addr;
}

} // namespace platform
