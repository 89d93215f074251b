// The plain transport: the socket calls, each bounded.
#include "platform/transport.h"

namespace platform {

IoResult PlainTransport::send_all(const void* data, std::size_t length, int stallMs)
{
    if (broken_)
        return IoResult::Failed;
    switch (socket_send_all(fd_, data, length, stallMs, watchFd_)) {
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
    const ssize_t count = socket_receive(fd_, buffer, capacity);
    if (count > 0) {
        *received = static_cast<std::size_t>(count);
        return IoResult::Done;
    }
    if (count == 0)
        return IoResult::Closed;
    return socket_would_block() ? IoResult::WouldBlock : IoResult::Failed;
}

IoResult PlainTransport::receive(void* buffer, std::size_t capacity, std::size_t* received, Deadline deadline)
{
    for (;;) {
        const IoResult result = receive_now(buffer, capacity, received);
        if (result != IoResult::WouldBlock)
            return result;
        switch (socket_wait(fd_, SOCKET_READABLE, deadline, watchFd_, watchInput_)) {
        case WaitResult::TimedOut: return IoResult::TimedOut;
        case WaitResult::Watched:
        case WaitResult::WatchedInput: return IoResult::Watched;
        case WaitResult::Ready: break;
        }
    }
}

FileSend PlainTransport::send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                   SendMethod method, char* copyBuffer, std::size_t* sent)
{
    if (broken_) {
        if (sent != nullptr)
            *sent = 0;
        return FileSend::ConnectionFailed;
    }
    if (method == SendMethod::Copy)
        return file.copy_to(fd_, offset, length, stallMs, copyBuffer, watchFd_, watchInput_, sent);
    return file.send_to(fd_, offset, length, stallMs, watchFd_, watchInput_, sent);
}

} // namespace platform
