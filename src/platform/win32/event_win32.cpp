// Manual-reset events on Windows event objects. Each Event has a second,
// Winsock event of its own, which a wait that also watches a connection
// (wait_event, wait_win32.cpp) ties the connection's socket to for the
// length of the wait.
#include "platform/event.h"

#include <winsock2.h>
#include <windows.h>

namespace platform {

namespace {

// Milliseconds for WaitForSingleObject: INFINITE for never.
DWORD wait_ms(Deadline deadline)
{
    const int left = deadline.remaining_ms();
    return left < 0 ? INFINITE : static_cast<DWORD>(left);
}

// Waits until the event object is signalled (true) or the deadline passes.
bool wait_signalled(HANDLE handle, Deadline deadline)
{
    for (;;) {
        const DWORD outcome = ::WaitForSingleObject(handle, wait_ms(deadline));
        if (outcome == WAIT_OBJECT_0 || outcome == WAIT_FAILED)
            return true; // a failed wait: the caller looks again
        if (deadline.passed())
            return false;
    }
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

void Event::wait()
{
    (void)wait_signalled(handle_, Deadline::never());
}

bool Event::wait_for(int timeoutMs)
{
    return wait_signalled(handle_, Deadline::after_ms(timeoutMs));
}

bool Event::wait_until(Deadline deadline)
{
    return wait_signalled(handle_, deadline);
}

bool Event::wait_until_or_writable(Deadline deadline, int fd)
{
    // The files waited for here (the transfer log's) are disk files, which on
    // Windows take data at once.
    (void)deadline;
    (void)fd;
    return true;
}

bool Event::is_set()
{
    return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

} // namespace platform
