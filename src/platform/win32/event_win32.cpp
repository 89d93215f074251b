// Manual-reset events on Windows event objects. A wait that also watches a
// socket ties the socket's network events to a second event of the Event's
// own for the length of the wait (WSAEventSelect) and waits for both at once;
// the socket is released again before the wait returns, so it is never tied
// to anything between waits (and a socket with window notifications, which
// those would replace, is never waited for here).
#include "platform/event.h"

#include <climits>
#include <winsock2.h>
#include <windows.h>

namespace platform {

namespace {

// Milliseconds for WaitForMultipleObjects: INFINITE for never.
DWORD wait_ms(Deadline deadline)
{
    const int left = deadline.remaining_ms();
    return left < 0 ? INFINITE : static_cast<DWORD>(left);
}

} // namespace

Event::Event(std::string label)
    : label_(std::move(label)), handle_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      socketEvent_(::WSACreateEvent())
{
    if (socketEvent_ == WSA_INVALID_EVENT)
        socketEvent_ = nullptr;
}

Event::~Event()
{
    if (handle_ != nullptr)
        (void)::CloseHandle(handle_);
    if (socketEvent_ != nullptr)
        (void)::WSACloseEvent(socketEvent_);
}

void Event::set()
{
    (void)::SetEvent(handle_);
    raised_.store(true, std::memory_order_release);
}

void Event::reset()
{
    if (!raised_.exchange(false, std::memory_order_acq_rel))
        return;
    (void)::ResetEvent(handle_);
}

EventWait Event::wait_on(Deadline deadline, SocketHandle socket, long networkEvents)
{
    if (socket == NO_SOCKET) {
        for (;;) {
            const DWORD outcome = ::WaitForSingleObject(handle_, wait_ms(deadline));
            if (outcome == WAIT_OBJECT_0 || outcome == WAIT_FAILED)
                return EventWait::Signalled; // a failed wait: the caller looks again
            if (deadline.passed())
                return EventWait::TimedOut;
        }
    }
    const auto raw = static_cast<SOCKET>(socket);
    (void)::WSAResetEvent(socketEvent_);
    if (::WSAEventSelect(raw, socketEvent_, networkEvents) != 0)
        return EventWait::Signalled; // not a socket any more: the caller's next call says so
    // What is there already counts at once: the network events record only
    // what changes from here on.
    WSAPOLLFD entry{raw, static_cast<short>((networkEvents & FD_READ) != 0 ? POLLRDNORM : 0), 0};
    EventWait result = EventWait::TimedOut;
    if (::WSAPoll(&entry, 1, 0) > 0 && entry.revents != 0) {
        result = EventWait::HungUp;
    } else {
        HANDLE handles[2] = {handle_, socketEvent_};
        for (;;) {
            const DWORD outcome = ::WaitForMultipleObjects(2, handles, FALSE, wait_ms(deadline));
            if (outcome == WAIT_OBJECT_0 || outcome == WAIT_FAILED) {
                result = EventWait::Signalled;
                break;
            }
            if (outcome == WAIT_OBJECT_0 + 1) {
                WSANETWORKEVENTS happened{};
                (void)::WSAEnumNetworkEvents(raw, socketEvent_, &happened);
                if ((happened.lNetworkEvents & networkEvents) != 0) {
                    result = EventWait::HungUp;
                    break;
                }
                continue;
            }
            if (deadline.passed()) {
                result = EventWait::TimedOut;
                break;
            }
        }
    }
    // Untied again; WSAEventSelect left the socket non-blocking, as every
    // socket waited for this way already is.
    (void)::WSAEventSelect(raw, nullptr, 0);
    // The event itself wins a tie, as a signalled event is looked at first.
    if (result != EventWait::Signalled && ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0)
        result = EventWait::Signalled;
    return result;
}

void Event::wait()
{
    (void)wait_on(Deadline::never(), NO_SOCKET, 0);
}

bool Event::wait_for(int timeoutMs)
{
    return wait_on(Deadline::after_ms(timeoutMs), NO_SOCKET, 0) != EventWait::TimedOut;
}

bool Event::wait_until(Deadline deadline)
{
    return wait_on(deadline, NO_SOCKET, 0) != EventWait::TimedOut;
}

bool Event::wait_until_or_readable(Deadline deadline, SocketHandle socket)
{
    return wait_on(deadline, socket, FD_READ | FD_CLOSE) != EventWait::TimedOut;
}

bool Event::wait_until_or_writable(Deadline deadline, int fd)
{
    // The descriptors waited for here are files, which on Windows always
    // take data at once.
    (void)deadline;
    (void)fd;
    return true;
}

EventWait Event::wait_until_or_hang_up(Deadline deadline, SocketHandle watched)
{
    return wait_on(deadline, watched, FD_CLOSE);
}

bool Event::is_set()
{
    return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

std::unique_ptr<Event> event_create(std::string label)
{
    auto event = std::make_unique<Event>(std::move(label));
    if (!event->valid())
        return nullptr;
    return event;
}

} // namespace platform
