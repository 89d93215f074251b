// The waits on Linux: one poll(2) of the socket (or the event's eventfd) and
// of the watched connection's socket, asking the watched transport whether
// the input its socket shows is input it can hand out.
#include "platform/wait.h"

#include "platform/event.h"

#include <cerrno>
#include <poll.h>

namespace platform {

namespace {

constexpr short HANG_UP = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

// Which of two that are ready at once a wait reports: a socket wait ends
// for the watched connection first (a hang-up ends a transfer at once), an
// event wait for its event (a stop, a notification, is never missed).
enum class First { Watched, Own };

WaitResult wait_on(int fd, short events, Deadline deadline, const Watch& watch, First first)
{
    InputSource* watched = watch.connection;
    // Input taken in already is there whatever the socket says.
    if (watched != nullptr && watch.input && watched->pending() > 0)
        return WaitResult::WatchedInput;
    const short watchedEvents = watch.input ? static_cast<short>(POLLRDHUP | POLLIN) : static_cast<short>(POLLRDHUP);
    pollfd entries[2] = {{fd, events, 0}, {watched != nullptr ? watched->socket() : NO_SOCKET, watchedEvents, 0}};
    const nfds_t count = watched == nullptr ? 1 : 2;
    for (;;) {
        const int ready = ::poll(entries, count, deadline.remaining_ms());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return WaitResult::Ready; // the call that follows reports the failure
        if (first == First::Own && entries[0].revents != 0)
            return WaitResult::Ready;
        if (count == 2 && (entries[1].revents & HANG_UP) != 0)
            return WaitResult::Watched;
        // Bytes on the watched socket that make no input yet (part of a
        // record) were taken in by input_ready: the socket is quiet again
        // and the wait goes on.
        if (count == 2 && entries[1].revents != 0 && watched->input_ready())
            return WaitResult::WatchedInput;
        if (entries[0].revents != 0)
            return WaitResult::Ready;
        // The poll ended with nothing, or with part of a record: the wait
        // goes on until the deadline.
        if (deadline.passed())
            return WaitResult::TimedOut;
    }
}

} // namespace

WaitResult wait_socket(SocketHandle socket, Direction direction, Deadline deadline, const Watch& watch)
{
    const short events = direction == Direction::Read ? POLLIN : POLLOUT;
    return wait_on(socket, events, deadline, watch, First::Watched);
}

WaitResult wait_event(Event& event, Deadline deadline, const Watch& watch)
{
    return wait_on(event.descriptor(), POLLIN, deadline, watch, First::Own);
}

WaitResult wait_pause(Deadline deadline, const Watch& watch)
{
    // poll(2) passes over an entry whose descriptor is negative: only the
    // watched connection and the deadline can end the wait.
    return wait_on(NO_SOCKET, 0, deadline, watch, First::Watched);
}

} // namespace platform
