// The transport under the control and data connections: how a session sends
// and receives bytes, and hands file contents to a connection. The plain form
// is the socket calls themselves (sendfile, or pread and send through the
// caller's buffer); an encrypted form can stand in its place without the
// command handlers knowing. Every call is bounded: by a deadline for a wait
// that happens once, by a stall limit (the longest wait without progress)
// for a stream of bytes, and by the watched connection, whose hang-up ends
// the call at once (a transfer ends when its control connection closes).
#pragma once

#include "platform/deadline.h"
#include "platform/file.h"
#include "platform/socket.h"

#include <cstddef>
#include <cstdint>

namespace platform {

enum class IoResult {
    Done,       // bytes moved
    Closed,     // the peer closed the connection in order (receive)
    WouldBlock, // nothing to receive yet (a receive that does not wait)
    TimedOut,   // the deadline or the stall limit passed first
    Watched,    // the watched connection hung up first
    Failed,     // the connection broke
};

class Transport {
public:
    virtual ~Transport() = default;
    [[nodiscard]] virtual SocketHandle socket() const = 0;
    // Hands all of data to the connection.
    [[nodiscard]] virtual IoResult send_all(const void* data, std::size_t length, int stallMs) = 0;
    // One receive that does not wait: Done with *received > 0, Closed, WouldBlock or Failed.
    [[nodiscard]] virtual IoResult receive_now(void* buffer, std::size_t capacity, std::size_t* received) = 0;
    // Waits until bytes are there (or the deadline passes), then receives them.
    [[nodiscard]] virtual IoResult receive(void* buffer, std::size_t capacity, std::size_t* received,
                                           Deadline deadline) = 0;
    // Sends length bytes of file from offset; *sent receives the count sent
    // (all of it, unless the send ended early). method says how the plain
    // transport moves them; copyBuffer (COPY_BLOCK bytes, page-aligned) is
    // the caller's buffer for the copy method, which a transport that must
    // change the bytes on their way (encryption) uses whatever the method.
    [[nodiscard]] virtual FileSend send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                             SendMethod method, char* copyBuffer, std::size_t* sent) = 0;
    // Holds back partly filled segments from now on (TCP_CORK), and sends
    // what is held at once when turned off; around a whole download. A
    // socket that refuses is simply left as it is.
    virtual void hold_partial_segments(bool on) = 0;
    // From now on a wait also ends when the watched connection has bytes to
    // read, not only when it hangs up: a receive says Watched, a file send
    // Interrupted.
    virtual void watch_input(bool on) = 0;
};

// The plain transport over one socket, which it does not own.
class PlainTransport final : public Transport {
public:
    PlainTransport() = default;
    // watchFd: the connection whose hang-up ends every wait; NO_SOCKET for none.
    PlainTransport(SocketHandle fd, SocketHandle watchFd) : fd_(fd), watchFd_(watchFd) {}

    [[nodiscard]] SocketHandle socket() const override { return fd_; }
    [[nodiscard]] IoResult send_all(const void* data, std::size_t length, int stallMs) override;
    [[nodiscard]] IoResult receive_now(void* buffer, std::size_t capacity, std::size_t* received) override;
    [[nodiscard]] IoResult receive(void* buffer, std::size_t capacity, std::size_t* received,
                                   Deadline deadline) override;
    [[nodiscard]] FileSend send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                     SendMethod method, char* copyBuffer, std::size_t* sent) override;
    void hold_partial_segments(bool on) override { (void)socket_set_cork(fd_, on); }
    void watch_input(bool on) override { watchInput_ = on; }
    // The connection broke before its first use (its connect found it reset
    // already, and the socket no longer knows): from now on every call fails
    // as on a connection that broke later, and no end of the stream is ever
    // seen where there was none.
    void mark_broken() { broken_ = true; }

private:
    SocketHandle fd_ = NO_SOCKET;
    SocketHandle watchFd_ = NO_SOCKET;
    bool watchInput_ = false;
    bool broken_ = false;
};

} // namespace platform
