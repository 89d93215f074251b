// The transport under the control and data connections: how a session sends
// and receives bytes, hands file contents to a connection, and waits for
// either. The plain form is the socket calls themselves (sendfile, or pread
// and send through the caller's buffer, with TCP_CORK around a download);
// an encrypted form can stand in its place without the command handlers
// knowing, since every wait of a session on a connection goes through the
// connection's transport (wait_readable, wait_writable) or names it as the
// connection it watches (wait.h). Every call is bounded: by a deadline for a
// wait that happens once, by a stall limit (the longest wait without
// progress) for a stream of bytes, and by the watched connection, whose
// hang-up ends the call at once (a transfer ends when its control
// connection closes).
#pragma once

#include "platform/deadline.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/wait.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

enum class IoResult {
    Done,       // bytes moved
    Closed,     // the peer ended what it sends, in order (receive): the end of the stream
    Truncated,  // the stream ended without the end the transport knows (receive): it was cut
    WouldBlock, // nothing to receive yet (a receive that does not wait)
    TimedOut,   // the deadline or the stall limit passed first
    Watched,    // the watched connection hung up (or, when watched, has input) first
    Failed,     // the connection broke
};

// How a send of file bytes to a connection ended.
enum class FileSend {
    Sent,             // every byte asked for went to the connection
    ConnectionFailed, // the connection broke (reset, closed, shut down), or the watched one hung up
    FileFailed,       // the file could not be read
    FileEnded,        // the file ended before the range did (it has shrunk)
    TimedOut,         // the connection took nothing for the stall limit
    Interrupted,      // the watched connection has input: *sent says how far it got
};

// How a send of file bytes reaches a plain connection.
enum class SendMethod {
    Sendfile, // straight from the page cache to the socket (sendfile(2))
    Copy,     // read into a buffer of ours, then sent from it
};
// The method "auto" stands for: what measured best on this kind of machine
// (Linux on x86-64 server processors, loopback and virtual networks): as
// fast as the copy or faster, for less CPU time per byte, with the data
// connection corked around the download (KAVLUNE_SENDFILE_CORK);
// docs/performance.md has the figures.
inline constexpr SendMethod DEFAULT_SEND_METHOD = SendMethod::Sendfile;
// The block of the copy method: each read from the file and each send from
// the buffer moves at most this much. The buffer holds one block and starts
// on a page boundary.
inline constexpr std::size_t COPY_BLOCK = 128u * 1024u;

// What a wait for room in the connection makes of a file send: Sent when
// there is room; the watch's hang-up is ConnectionFailed, its input
// Interrupted.
inline FileSend file_send_of(WaitResult waited)
{
    switch (waited) {
    case WaitResult::Ready: return FileSend::Sent;
    case WaitResult::TimedOut: return FileSend::TimedOut;
    case WaitResult::WatchedInput: return FileSend::Interrupted;
    case WaitResult::Watched: break;
    }
    return FileSend::ConnectionFailed;
}

// The copy method's loop, whatever the transport: length bytes of file from
// offset are read a block at a time into copyBuffer, and each block is
// handed to send_block(bytes, size, &taken) in full before the next is read.
// send_block returns FileSend::Sent once the connection took all of it, else
// how the send ended, with taken the bytes it took first. *sent counts what
// the connection took (a block read but not yet sent is not counted).
template <typename SendBlock>
FileSend send_file_in_blocks(File& file, std::uint64_t offset, std::size_t length, char* copyBuffer,
                             std::size_t* sent, SendBlock&& send_block)
{
    *sent = 0;
    while (*sent < length) {
        const std::size_t left = length - *sent;
        const std::size_t want = left < COPY_BLOCK ? left : COPY_BLOCK;
        const std::ptrdiff_t read = file.read_at(offset + *sent, copyBuffer, want);
        if (read == 0)
            return FileSend::FileEnded;
        if (read < 0)
            return FileSend::FileFailed;
        std::size_t taken = 0;
        const FileSend result = send_block(static_cast<const char*>(copyBuffer), static_cast<std::size_t>(read), &taken);
        *sent += taken;
        if (result != FileSend::Sent)
            return result;
    }
    return FileSend::Sent;
}

// A connection's transport. As an InputSource (wait.h) it says what a wait
// needs: socket(), the socket under it, which it does not own; pending(),
// the bytes it has received and holds (none for the plain transport, whose
// bytes the kernel holds; an encrypted one may hold some while its socket is
// quiet); and input_ready(), whether what the socket shows is input.
class Transport : public InputSource {
public:
    virtual ~Transport() = default;

    // Opens the transport's own protocol on a connection that has just been
    // made or accepted, within the deadline and while the watch allows:
    // Done when the connection is ready for bytes. Nothing to do, and Done,
    // for the plain transport.
    [[nodiscard]] virtual IoResult handshake(Deadline deadline, const Watch& watch) = 0;
    // Ends what this side sends in the transport's own terms, before the
    // socket is closed, within stallMs; nothing for the plain transport,
    // whose end is the socket's close.
    virtual void finish(int stallMs) = 0;

    // Waits until there is input to hand out (pending(), or the socket
    // readable and input_ready()), the deadline passes, or the watch ends
    // the wait.
    [[nodiscard]] virtual WaitResult wait_readable(Deadline deadline, const Watch& watch = {});
    // Waits until the connection can take data, the deadline passes, or the
    // watch ends the wait.
    [[nodiscard]] virtual WaitResult wait_writable(Deadline deadline, const Watch& watch = {});

    // Hands all of data to the connection, waiting at most stallMs at a time
    // for room, while the watch allows (its input ends no send).
    [[nodiscard]] virtual IoResult send_all(const void* data, std::size_t length, int stallMs,
                                            const Watch& watch = {}) = 0;
    // One receive that does not wait: Done with *received > 0, Closed,
    // Truncated, WouldBlock or Failed.
    [[nodiscard]] virtual IoResult receive_now(void* buffer, std::size_t capacity, std::size_t* received) = 0;
    // Waits until bytes are there (or the deadline passes, or the watch ends
    // the wait: Watched), then receives them. The end of the stream is
    // Closed when the peer ended it in order, Truncated when the transport
    // can tell that it was cut instead (the plain transport cannot: a peer's
    // close is its end).
    [[nodiscard]] virtual IoResult receive(void* buffer, std::size_t capacity, std::size_t* received,
                                           Deadline deadline, const Watch& watch = {}) = 0;
    // Sends length bytes of file from offset; *sent (when given) receives
    // the count the connection took (all of it, unless the send ended
    // early). method says how the plain transport moves them; copyBuffer
    // (COPY_BLOCK bytes, page-aligned) is the caller's buffer for the copy
    // method, which a transport that must change the bytes on their way
    // (encryption) uses whatever the method. A full connection is waited for
    // at most stallMs at a time, while the watch allows: its hang-up is
    // ConnectionFailed, its input (when watched) Interrupted.
    [[nodiscard]] virtual FileSend send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                             SendMethod method, char* copyBuffer, std::size_t* sent,
                                             const Watch& watch = {}) = 0;
    // Holds back partly filled segments from now on (TCP_CORK), and sends
    // what is held at once when turned off; around a whole download. A
    // socket that refuses is simply left as it is.
    virtual void hold_partial_segments(bool on) = 0;

    // True when the peer has closed its side of the connection (or it has
    // failed or been shut down here), whatever it sent before that is still
    // unread. Does not wait.
    [[nodiscard]] virtual bool peer_closed() = 0;
    // The connection broke before its first use (its connect found it reset
    // already, and the socket no longer knows): from now on every call fails
    // as on a connection that broke later, and no end of the stream is ever
    // seen where there was none.
    virtual void mark_broken() = 0;
};

// The plain transport over one socket, which it does not own.
class PlainTransport final : public Transport {
public:
    PlainTransport() = default;
    explicit PlainTransport(SocketHandle fd) : fd_(fd) {}

    [[nodiscard]] SocketHandle socket() const override { return fd_; }
    [[nodiscard]] std::size_t pending() const override { return 0; }
    [[nodiscard]] bool input_ready() override { return true; }
    [[nodiscard]] IoResult handshake(Deadline /*deadline*/, const Watch& /*watch*/) override
    {
        return broken_ ? IoResult::Failed : IoResult::Done;
    }
    void finish(int /*stallMs*/) override {}
    [[nodiscard]] IoResult send_all(const void* data, std::size_t length, int stallMs,
                                    const Watch& watch = {}) override;
    [[nodiscard]] IoResult receive_now(void* buffer, std::size_t capacity, std::size_t* received) override;
    [[nodiscard]] IoResult receive(void* buffer, std::size_t capacity, std::size_t* received, Deadline deadline,
                                   const Watch& watch = {}) override;
    [[nodiscard]] FileSend send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                     SendMethod method, char* copyBuffer, std::size_t* sent,
                                     const Watch& watch = {}) override;
    void hold_partial_segments(bool on) override { (void)socket_set_cork(fd_, on); }
    [[nodiscard]] bool peer_closed() override { return socket_peer_closed(fd_); }
    void mark_broken() override { broken_ = true; }

private:
    // sendfile(2), following a partial send with the rest.
    [[nodiscard]] FileSend send_file_direct(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                            const Watch& watch, std::size_t* sent);
    // pread into copyBuffer, each block sent whole before the next is read.
    [[nodiscard]] FileSend send_file_copy(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                          char* copyBuffer, const Watch& watch, std::size_t* sent);

    SocketHandle fd_ = NO_SOCKET;
    bool broken_ = false;
};

// The transport a connection owns: the plain transport over the
// connection's socket, kept in place so that a connection costs no
// allocation, until another transport takes its place (one that encrypts,
// once the client has asked for it). Whichever it holds is reached through
// -> and *; it is never empty.
class ConnectionTransport {
public:
    ConnectionTransport() = default;
    ConnectionTransport(const ConnectionTransport&) = delete;
    ConnectionTransport& operator=(const ConnectionTransport&) = delete;

    // The plain transport over fd from now on; whatever was held goes.
    void use_plain(SocketHandle fd)
    {
        other_.reset();
        plain_ = PlainTransport(fd);
    }
    // other from now on (nullptr: the plain transport over the same socket).
    void replace(std::unique_ptr<Transport> other)
    {
        const SocketHandle fd = get()->socket();
        other_ = std::move(other);
        if (!other_)
            plain_ = PlainTransport(fd);
    }
    // True while the plain transport is the one held.
    [[nodiscard]] bool is_plain() const { return !other_; }

    [[nodiscard]] Transport* get() { return other_ ? other_.get() : &plain_; }
    [[nodiscard]] const Transport* get() const { return other_ ? other_.get() : &plain_; }
    [[nodiscard]] Transport* operator->() { return get(); }
    [[nodiscard]] const Transport* operator->() const { return get(); }
    [[nodiscard]] Transport& operator*() { return *get(); }

private:
    PlainTransport plain_;
    std::unique_ptr<Transport> other_;
};

} // namespace platform
