// Manual-reset events built on a mutex and a condition variable.
#include "platform/event.h"

#include <chrono>

namespace platform {

Event::Event(std::string label) : label_(std::move(label)) {}

void Event::set()
{
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    changed_.notify_all();
}

void Event::reset()
{
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

void Event::wait()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return signalled_; });
}

bool Event::wait_for(int timeoutMs)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
}

bool Event::wait_until(Deadline deadline)
{
    std::unique_lock lock(mutex_);
    if (deadline.is_never()) {
        changed_.wait(lock, [this] { return signalled_; });
        return true;
    }
    return changed_.wait_until(lock, deadline.at(), [this] { return signalled_; });
}

bool Event::is_set()
{
    std::lock_guard lock(mutex_);
    return signalled_;
}

std::unique_ptr<Event> event_create(std::string label)
{
    return std::make_unique<Event>(std::move(label));
}

} // namespace platform
