// TCP sockets over IPv4 and IPv6: a move-only owner for a descriptor and the few calls
// the server makes, each saying in its name and result how it fails. Sends
// never raise SIGPIPE: a peer that resets a connection only makes the send fail.
#pragma once

#include "platform/deadline.h"
#include "platform/endpoint.h"
#include "platform/socket_handle.h"
#include "platform/wait.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Owns one socket descriptor and closes it when it goes out of scope.
class Socket {
public:
    Socket() = default;
    explicit Socket(SocketHandle fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    [[nodiscard]] SocketHandle get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ != NO_SOCKET; }
    // Gives up ownership without closing.
    [[nodiscard]] SocketHandle release();
    void close();

private:
    SocketHandle fd_ = NO_SOCKET;
};

// Closes a descriptor that is not held by a Socket; a failure is of no use to the caller.
void socket_close_failok(SocketHandle fd);

// A new blocking TCP socket of the family (IPv4 unless told), or an invalid one.
[[nodiscard]] Socket socket_create_tcp(Endpoint::Family family = Endpoint::Family::IPv4);
// A new non-blocking TCP socket of the family, or an invalid one.
[[nodiscard]] Socket socket_create_tcp_non_blocking(Endpoint::Family family);

// Address and port are in network byte order throughout, as they travel.
[[nodiscard]] bool socket_set_reuse_address(SocketHandle fd);
[[nodiscard]] bool socket_set_no_delay(SocketHandle fd);
// Partly filled segments wait for more (TCP_CORK on) or go out now (off).
[[nodiscard]] bool socket_set_cork(SocketHandle fd, bool on);
// Urgent data stays in the stream (SO_OOBINLINE).
[[nodiscard]] bool socket_set_oob_inline(SocketHandle fd);
[[nodiscard]] bool socket_set_non_blocking(SocketHandle fd, bool nonBlocking);
// On an IPv6 socket: whether it takes IPv6 connections only (true) or IPv4
// ones too, as IPv4-mapped addresses (false).
[[nodiscard]] bool socket_set_v6_only(SocketHandle fd, bool v6Only);
// Binds to the endpoint's address and port (port 0: one the kernel picks).
[[nodiscard]] bool socket_bind(SocketHandle fd, const Endpoint& endpoint);
// Fails on a socket that is not bound (its bind failed), as the classic socket library does.
[[nodiscard]] bool socket_listen(SocketHandle fd, int backlog);
// Accepts one waiting connection; the peer's endpoint goes to *peer (when
// given). The new socket is non-blocking when asked.
[[nodiscard]] Socket socket_accept(SocketHandle listenFd, Endpoint* peer, bool nonBlocking = false);
enum class ConnectResult {
    Connected, // made
    Broken,    // made, and reset by the peer before it could be used
    Failed,    // never made: refused, unreachable, or no answer at all
    TimedOut,  // no outcome before the deadline
    Watched,   // watchFd's peer hung up first
};
// Connects a socket to endpoint without blocking: the connect goes on in the
// background while the wait lasts, until the deadline at most, and no longer
// than the watched connection has not hung up. The socket is non-blocking
// afterwards.
[[nodiscard]] ConnectResult socket_connect(SocketHandle fd, const Endpoint& endpoint, Deadline deadline,
                                           const Watch& watch = {});
// The local port a socket is bound to, in host order; 0 when unknown.
[[nodiscard]] std::uint16_t socket_local_port(SocketHandle fd);
// The local address and port a socket is bound to (an IPv4-mapped address
// as IPv4); nothing when unknown.
[[nodiscard]] std::optional<Endpoint> socket_local_endpoint(SocketHandle fd);

// One send call: the count taken, or -1. Never raises SIGPIPE.
[[nodiscard]] std::ptrdiff_t socket_send_some(SocketHandle fd, const void* data, std::size_t length);

enum class SendResult {
    Sent,     // every byte went to the connection
    Failed,   // the connection broke, or the watched one hung up
    TimedOut, // the connection took nothing for stallMs
};
// The longest wait without progress, in milliseconds; NO_STALL_LIMIT waits
// as long as it takes.
inline constexpr int NO_STALL_LIMIT = -1;
// Hands the whole buffer to the connection: a partial send is followed by the
// rest, and a non-blocking socket that is full is waited for until it can take
// more, at most stallMs at a time. Fails when the connection does, or when
// the watched connection hangs up meanwhile.
[[nodiscard]] SendResult socket_send_all(SocketHandle fd, const void* data, std::size_t length, int stallMs,
                                         const Watch& watch = {});

// One receive call: the count received, 0 when the peer has closed, or -1
// (errno tells whether it would have blocked). A receive re-arms the read
// notification of a socket registered with async_select.
[[nodiscard]] std::ptrdiff_t socket_receive(SocketHandle fd, void* buffer, std::size_t capacity);
// Copies what has arrived, up to capacity, without taking it from the
// connection and without waiting: the count, 0 when the peer has closed
// with nothing unread, or -1 (errno tells whether nothing has arrived yet).
[[nodiscard]] std::ptrdiff_t socket_peek(SocketHandle fd, void* buffer, std::size_t capacity);
// What errno after a failed socket call says, in the words of Linux's
// strerror on both sides (Windows' C runtime has no words for the network's
// errors).
[[nodiscard]] std::string socket_error_text(int error);
// True when errno after a failed call means "nothing yet, try later".
[[nodiscard]] bool socket_would_block();
// True when errno after a failed accept means that no connection was there
// to take, or that it went away before it was taken: wait for the next.
[[nodiscard]] bool socket_accept_transient();
// True when errno after a failed call means that the process or the system
// has run out of descriptors or buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM):
// trying again at once fails again.
[[nodiscard]] bool socket_out_of_resources();

// Waits until the socket can take data (or has failed); timeoutMs < 0 waits without limit.
[[nodiscard]] bool socket_wait_writable(SocketHandle fd, int timeoutMs);
// True when the peer has closed its side of the connection (or it has failed
// or been shut down here), whatever it sent before that is still unread.
// Does not wait.
[[nodiscard]] bool socket_peer_closed(SocketHandle fd);
// Ends both directions so that a thread blocked on the socket returns.
void socket_shutdown_failok(SocketHandle fd);

// The lowest port that a process without CAP_NET_BIND_SERVICE may bind
// (the kernel's ip_unprivileged_port_start; 1024 when it cannot be read).
[[nodiscard]] int lowest_unprivileged_port();

// Dotted-quad text to a network-order address; text that is not a valid
// dotted address gives 255.255.255.255, as the classic inet_addr does.
[[nodiscard]] std::uint32_t address_from_dotted(const char* text);

} // namespace platform
