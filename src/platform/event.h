// Manual-reset events: the wake-up primitive between the main thread and the
// session threads. An event stays signalled until someone resets it, and any
// number of waiters see it. Each carries the label it was created with
// ("event_3", "event_3w") so that logs and debuggers can tell them apart.
// An event is an eventfd, so a session can wait for its event and its own
// control connection in one poll (wait_event, wait.h): a command that
// arrives wakes the thread that serves it, with no hop through the main
// thread.
// On Windows it is a manual-reset event object, waited for together with
// the watched socket's own network events (WSAEventSelect) in one
// WaitForMultipleObjects.
#pragma once

#include "platform/deadline.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace platform {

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
    // Waits until the event is signalled, fd can take data (or has failed),
    // or the deadline passes; false only when the deadline passed.
    [[nodiscard]] bool wait_until_or_writable(Deadline deadline, int fd);
    [[nodiscard]] bool is_set();
    [[nodiscard]] const std::string& label() const { return label_; }
#ifdef _WIN32
    // What the layer's own waits (wait.h) wait for: the event object (a
    // HANDLE), signalled while the event is; and a second one of the
    // event's own, which a socket that a wait watches signals for the
    // length of the wait (WSAEventSelect).
    [[nodiscard]] void* handle() const { return handle_; }
    [[nodiscard]] void* socket_event() const { return socketEvent_; }
#else
    // What the layer's own waits (wait.h) poll for the event: readable
    // while it is signalled.
    [[nodiscard]] int descriptor() const { return fd_; }
#endif

private:
    std::string label_;
#ifdef _WIN32
    void* handle_ = nullptr;
    void* socketEvent_ = nullptr;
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
[[nodiscard]] inline std::unique_ptr<Event> event_create(std::string label)
{
    auto event = std::make_unique<Event>(std::move(label));
    if (!event->valid())
        return nullptr;
    return event;
}

} // namespace platform
