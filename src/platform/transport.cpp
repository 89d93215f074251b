// The plain transport: the socket calls, each bounded, and the two ways a
// download reaches the socket, sendfile(2) and pread with send through the
// caller's buffer. Windows has no sendfile: there both ways go through a
// buffer.
#include "platform/transport.h"

#include "platform/notify.h"

#ifndef _WIN32
#include <cerrno>
#include <sys/sendfile.h>
#include <sys/types.h>
#endif

namespace platform {

namespace {

// A send has found the socket full: lets a registered write notification
// fire again once it drains, and waits for room at most stallMs, and only
// while the watch allows. False with *ended set when the send is to end
// instead.
bool wait_for_room(SocketHandle socket, int stallMs, const Watch& watch, FileSend* ended)
{
    async_select_rearm(socket);
    *ended = file_send_of(wait_socket(socket, Direction::Write, Deadline::within_ms(stallMs), watch));
    return *ended == FileSend::Sent;
}

#ifndef _WIN32
// The errors of a send that mean the connection is gone, as opposed to the
// file failing to give its bytes.
bool connection_broke(int error)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

#endif

} // namespace

WaitResult Transport::wait_readable(Deadline deadline, const Watch& watch)
{
    for (;;) {
        if (pending() > 0)
            return WaitResult::Ready;
        const WaitResult result = wait_socket(socket(), Direction::Read, deadline, watch);
        // A socket that holds part of a record only is waited on again.
        if (result != WaitResult::Ready || input_ready())
            return result;
    }
}

WaitResult Transport::wait_writable(Deadline deadline, const Watch& watch)
{
    return wait_socket(socket(), Direction::Write, deadline, watch);
}

IoResult PlainTransport::send_all(const void* data, std::size_t length, int stallMs, const Watch& watch)
{
    if (broken_)
        return IoResult::Failed;
    switch (socket_send_all(fd_, data, length, stallMs, watch)) {
    case SendResult::Sent: return IoResult::Done;
    case SendResult::TimedOut: return IoResult::TimedOut;
    case SendResult::Failed: break;
    }
    return IoResult::Failed;
}

IoResult PlainTransport::receive_now(void* buffer, std::size_t capacity, std::size_t* received)
{
    *received = 0;
    if (broken_)
        return IoResult::Failed;
    const std::ptrdiff_t count = socket_receive(fd_, buffer, capacity);
    if (count > 0) {
        *received = static_cast<std::size_t>(count);
        return IoResult::Done;
    }
    // The plain stream has no end of its own: the peer's orderly close is it.
    if (count == 0)
        return IoResult::Closed;
    return socket_would_block() ? IoResult::WouldBlock : IoResult::Failed;
}

IoResult PlainTransport::receive(void* buffer, std::size_t capacity, std::size_t* received, Deadline deadline,
                                 const Watch& watch)
{
    for (;;) {
        const IoResult result = receive_now(buffer, capacity, received);
        if (result != IoResult::WouldBlock)
            return result;
        switch (wait_socket(fd_, Direction::Read, deadline, watch)) {
        case WaitResult::TimedOut: return IoResult::TimedOut;
        case WaitResult::Watched:
        case WaitResult::WatchedInput: return IoResult::Watched;
        case WaitResult::Ready: break;
        }
    }
}

FileSend PlainTransport::send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                   SendMethod method, char* copyBuffer, std::size_t* sent, const Watch& watch)
{
    std::size_t count = 0;
    FileSend result = FileSend::ConnectionFailed;
    if (!broken_) {
        result = method == SendMethod::Copy ? send_file_copy(file, offset, length, stallMs, copyBuffer, watch, &count)
                                            : send_file_direct(file, offset, length, stallMs, watch, &count);
    }
    if (sent != nullptr)
        *sent = count;
    return result;
}

#ifdef _WIN32
// Windows has no call that moves a file to any socket without a buffer of
// ours (TransmitFile serves two at a time on the client editions): the
// bytes go through a block of this thread's own, as the copy method's do.
FileSend PlainTransport::send_file_direct(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                          const Watch& watch, std::size_t* sent)
{
    alignas(4096) static thread_local char block[COPY_BLOCK];
    return send_file_copy(file, offset, length, stallMs, block, watch, sent);
}
#else
// Straight from the file to the socket: no byte passes through a buffer of
// ours. Relies on SIGPIPE being ignored.
FileSend PlainTransport::send_file_direct(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                          const Watch& watch, std::size_t* sent)
{
    auto position = static_cast<off_t>(offset);
    const std::size_t asked = length;
    auto report = [&](FileSend result) {
        *sent = asked - length;
        return result;
    };
    while (length > 0) {
        const ssize_t moved = ::sendfile(fd_, file.handle(), &position, length);
        if (moved > 0) {
            length -= static_cast<std::size_t>(moved);
            continue;
        }
        if (moved == 0)
            return report(FileSend::FileEnded);
        if (errno == EINTR)
            continue;
        if (socket_would_block()) {
            FileSend ended = FileSend::Sent;
            if (!wait_for_room(fd_, stallMs, watch, &ended))
                return report(ended);
            continue;
        }
        return report(connection_broke(errno) ? FileSend::ConnectionFailed : FileSend::FileFailed);
    }
    return report(FileSend::Sent);
}

#endif

// A block is read from the file and handed to the socket in full before the
// next is read, with the same waits and outcomes as sendfile; *sent counts
// the bytes the socket took (a block read but not yet sent when the send
// ends is not counted).
FileSend PlainTransport::send_file_copy(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                        char* copyBuffer, const Watch& watch, std::size_t* sent)
{
    return send_file_in_blocks(file, offset, length, copyBuffer, sent,
                               [&](const char* next, std::size_t left, std::size_t* taken) {
                                   while (left > 0) {
                                       const std::ptrdiff_t moved = socket_send_some(fd_, next, left);
                                       if (moved > 0) {
                                           next += moved;
                                           left -= static_cast<std::size_t>(moved);
                                           *taken += static_cast<std::size_t>(moved);
                                           continue;
                                       }
                                       if (moved < 0 && socket_would_block()) {
                                           FileSend ended = FileSend::Sent;
                                           if (!wait_for_room(fd_, stallMs, watch, &ended))
                                               return ended;
                                           continue;
                                       }
                                       return FileSend::ConnectionFailed;
                                   }
                                   return FileSend::Sent;
                               });
}

} // namespace platform
