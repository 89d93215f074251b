// Manual-reset events on an eventfd: set adds to its counter, reset reads the
// counter back to zero, and the event is signalled while the counter is not
// zero, which poll(2) reports as readable.
#include "platform/event.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

Event::Event(std::string label) : label_(std::move(label)), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event()
{
    if (fd_ >= 0)
        (void)::close(fd_);
}

void Event::set()
{
    const std::uint64_t one = 1;
    // The counter only fails to take more at its maximum, signalled anyway.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    raised_.store(true, std::memory_order_release);
}

void Event::reset()
{
    if (!raised_.exchange(false, std::memory_order_acq_rel))
        return;
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool Event::wait_on(Deadline deadline, int fd, short events)
{
    pollfd entries[2] = {{fd_, POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd < 0 ? 1 : 2;
    for (;;) {
        const int ready = ::poll(entries, count, deadline.remaining_ms());
        if (ready > 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return true; // the caller looks again
        if (deadline.passed())
            return false;
    }
}

void Event::wait()
{
    (void)wait_on(Deadline::never(), -1, 0);
}

bool Event::wait_for(int timeoutMs)
{
    return wait_on(Deadline::after_ms(timeoutMs), -1, 0);
}

bool Event::wait_until(Deadline deadline)
{
    return wait_on(deadline, -1, 0);
}

bool Event::wait_until_or_writable(Deadline deadline, int fd)
{
    return wait_on(deadline, fd, POLLOUT);
}

bool Event::is_set()
{
    return wait_on(Deadline::after_ms(0), -1, 0);
}

} // namespace platform
