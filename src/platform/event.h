// Manual-reset events: the wake-up primitive between the main thread and the
// session threads. An event stays signalled until someone resets it, and any
// number of waiters see it. Each carries the label it was created with
// ("event_3", "event_3w") so that logs and debuggers can tell them apart.
// An event is an eventfd, so a session can wait for its event and its own
// control connection in one poll: a command that arrives wakes the thread
// that serves it, with no hop through the main thread. On Windows it is a
// manual-reset event object, waited for together with the socket's own
// event (WSAEventSelect) in one WaitForMultipleObjects.
#pragma once

#include "platform/deadline.h"
#include "platform/socket.h"

#include <atomic>
#include <memory>
#include <string>

namespace platform {

// How a wait on an event and a watched connection ended.
enum class EventWait {
    Signalled, // the event is set
    TimedOut,  // the deadline passed first
    HungUp,    // the watched connection's peer hung up (or it failed) first
};

class Event {
public:
    // Use event_create: an Event whose eventfd could not be made is invalid.
    explicit Event(std::string label);
#ifdef _WIN32
    [[nodiscard]] bool valid() const { return handle_ != nullptr && socketEvent_ != nullptr; }
#else
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
#endif
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // Waits until the event is signalled. Does not reset it.
    void wait();
    // Waits at most timeoutMs milliseconds. Returns true when the event was
    // signalled, false on timeout (a timeout is not an error).
    [[nodiscard]] bool wait_for(int timeoutMs);
    // Waits until the event is signalled or the deadline passes; true when
    // it was signalled.
    [[nodiscard]] bool wait_until(Deadline deadline);
    // Waits until the event is signalled, socket has bytes to read (or has
    // hung up), or the deadline passes; false only when the deadline passed.
    [[nodiscard]] bool wait_until_or_readable(Deadline deadline, SocketHandle socket);
    // Waits until the event is signalled, fd can take data (or has failed),
    // or the deadline passes; false only when the deadline passed.
    [[nodiscard]] bool wait_until_or_writable(Deadline deadline, int fd);
    // Waits until the event is signalled, the deadline passes, or the peer of
    // watched (NO_SOCKET for none) hangs up; bytes that arrive on watched do
    // not end the wait. Does not reset the event.
    [[nodiscard]] EventWait wait_until_or_hang_up(Deadline deadline, SocketHandle watched);
    [[nodiscard]] bool is_set();
    [[nodiscard]] const std::string& label() const { return label_; }

private:
    std::string label_;
#ifdef _WIN32
    // Waits for the event and, unless NO_SOCKET, the network events
    // (FD_READ, FD_CLOSE) of socket.
    [[nodiscard]] EventWait wait_on(Deadline deadline, SocketHandle socket, long networkEvents);
    void* handle_ = nullptr;      // the event object
    void* socketEvent_ = nullptr; // the event a waited-for socket sets
#else
    [[nodiscard]] bool wait_on(Deadline deadline, int fd, short events);
    int fd_;
#endif
    // Raised by set after its write, lowered by reset before its read, so
    // that a counter above zero always has it raised: a reset of an event
    // that nobody set costs no system call.
    std::atomic<bool> raised_{false};
};

// Creates a manual-reset event, initially not signalled; nullptr when the
// system has no descriptor left for it.
[[nodiscard]] std::unique_ptr<Event> event_create(std::string label);

} // namespace platform
