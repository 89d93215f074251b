// The waits on Windows. A socket wait is WSAPoll of the socket and of the
// watched connection's socket, in slices: Winsock does not end a wait on a
// socket that another thread shuts down (Linux reports the hang-up), so a
// wait looks between slices whether the server's stop has begun, which shuts
// down every session's sockets, and ends then. An event wait ties the watched
// connection's socket to the Event's own Winsock event for the length of the
// wait (WSAEventSelect) and waits for both event objects at once, so that a
// command that arrives wakes the session as its event does. Either asks the
// watched transport whether the input its socket shows is input it can hand
// out.
#include "platform/wait.h"

#include "platform/event.h"
#include "platform/main_thread.h"

#include <winsock2.h>
#include <windows.h>

namespace platform {

namespace {

constexpr short HANG_UP = POLLHUP | POLLERR | POLLNVAL;

// The longest single WSAPoll of a socket wait.
constexpr int STOP_SLICE_MS = 100;

SOCKET raw(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}

// One WSAPoll over entries, bounded by the deadline and STOP_SLICE_MS; the
// ready count, or -1.
int poll_slice(WSAPOLLFD* entries, ULONG count, Deadline deadline)
{
    int waitMs = deadline.remaining_ms();
    if (waitMs < 0 || waitMs > STOP_SLICE_MS)
        waitMs = STOP_SLICE_MS;
    return ::WSAPoll(entries, count, waitMs);
}

// Milliseconds for WaitForMultipleObjects: INFINITE for never.
DWORD wait_ms(Deadline deadline)
{
    const int left = deadline.remaining_ms();
    return left < 0 ? INFINITE : static_cast<DWORD>(left);
}

bool signalled(const Event& event)
{
    return ::WaitForSingleObject(static_cast<HANDLE>(event.handle()), 0) == WAIT_OBJECT_0;
}

// The event alone.
WaitResult wait_event_only(Event& event, Deadline deadline)
{
    for (;;) {
        const DWORD outcome = ::WaitForSingleObject(static_cast<HANDLE>(event.handle()), wait_ms(deadline));
        if (outcome == WAIT_OBJECT_0 || outcome == WAIT_FAILED)
            return WaitResult::Ready; // a failed wait: the caller looks again
        if (deadline.passed())
            return WaitResult::TimedOut;
    }
}

// The event and what the watched connection shows: its hang-up and, when
// asked, its input. The socket is tied to the event's Winsock event until
// this returns.
WaitResult wait_event_watching(Event& event, Deadline deadline, const Watch& watch)
{
    InputSource* watched = watch.connection;
    const SOCKET socket = raw(watched->socket());
    // A listener's input is a connection to accept.
    const long networkEvents = FD_CLOSE | (watch.input ? FD_READ | FD_ACCEPT : 0);
    auto* socketEvent = static_cast<WSAEVENT>(event.socket_event());
    (void)::WSAResetEvent(socketEvent);
    if (::WSAEventSelect(socket, socketEvent, networkEvents) != 0)
        return WaitResult::Watched; // no socket any more: the connection has failed
    WaitResult result = WaitResult::TimedOut;
    // What is there already counts at once: the network events record only
    // what changes from here on.
    WSAPOLLFD entry{socket, static_cast<short>(watch.input ? POLLRDNORM : 0), 0};
    bool decided = false;
    if (::WSAPoll(&entry, 1, 0) > 0) {
        if ((entry.revents & HANG_UP) != 0) {
            result = WaitResult::Watched;
            decided = true;
        } else if ((entry.revents & POLLRDNORM) != 0 && watched->input_ready()) {
            result = WaitResult::WatchedInput;
            decided = true;
        }
    }
    HANDLE handles[2] = {static_cast<HANDLE>(event.handle()), socketEvent};
    while (!decided) {
        const DWORD outcome = ::WaitForMultipleObjects(2, handles, FALSE, wait_ms(deadline));
        if (outcome == WAIT_OBJECT_0 || outcome == WAIT_FAILED) {
            result = WaitResult::Ready;
            break;
        }
        if (outcome == WAIT_OBJECT_0 + 1) {
            WSANETWORKEVENTS happened{};
            (void)::WSAEnumNetworkEvents(socket, socketEvent, &happened);
            if ((happened.lNetworkEvents & FD_CLOSE) != 0) {
                result = WaitResult::Watched;
                break;
            }
            // Bytes that make no input yet (part of a record) were taken in
            // by input_ready: the wait goes on.
            if ((happened.lNetworkEvents & (FD_READ | FD_ACCEPT)) != 0 && watched->input_ready()) {
                result = WaitResult::WatchedInput;
                break;
            }
            continue;
        }
        if (deadline.passed())
            break;
    }
    // Untied again; WSAEventSelect left the socket non-blocking, as every
    // connection a session watches is already.
    (void)::WSAEventSelect(socket, nullptr, 0);
    // The event wins a tie: a stop, a notification, is never missed.
    if (result != WaitResult::Ready && signalled(event))
        result = WaitResult::Ready;
    return result;
}

} // namespace

WaitResult wait_socket(SocketHandle socket, Direction direction, Deadline deadline, const Watch& watch)
{
    InputSource* watched = watch.connection;
    // Input taken in already is there whatever the socket says.
    if (watched != nullptr && watch.input && watched->pending() > 0)
        return WaitResult::WatchedInput;
    // The watched connection's hang-up is reported whatever is asked for.
    WSAPOLLFD entries[2] = {
        {raw(socket), static_cast<short>(direction == Direction::Read ? POLLRDNORM : POLLWRNORM), 0},
        {watched != nullptr ? raw(watched->socket()) : INVALID_SOCKET,
         static_cast<short>(watch.input ? POLLRDNORM : 0), 0}};
    const ULONG count = watched == nullptr ? 1 : 2;
    for (;;) {
        const int ready = poll_slice(entries, count, deadline);
        if (ready < 0)
            return WaitResult::Ready; // the call that follows reports the failure
        if (count == 2 && (entries[1].revents & HANG_UP) != 0)
            return WaitResult::Watched;
        if (count == 2 && (entries[1].revents & POLLRDNORM) != 0 && watched->input_ready())
            return WaitResult::WatchedInput;
        if (entries[0].revents != 0)
            return WaitResult::Ready;
        if (deadline.passed())
            return WaitResult::TimedOut;
        // The stop shut the sockets down: as if the watched connection had
        // hung up, or the socket itself (its next call fails).
        if (main_thread_stopping())
            return count == 2 ? WaitResult::Watched : WaitResult::Ready;
    }
}

WaitResult wait_event(Event& event, Deadline deadline, const Watch& watch)
{
    InputSource* watched = watch.connection;
    if (watched != nullptr && watch.input && watched->pending() > 0)
        return WaitResult::WatchedInput;
    if (watched == nullptr)
        return wait_event_only(event, deadline);
    return wait_event_watching(event, deadline, watch);
}

WaitResult wait_pause(Deadline deadline, const Watch& watch)
{
    InputSource* watched = watch.connection;
    if (watched != nullptr && watch.input && watched->pending() > 0)
        return WaitResult::WatchedInput;
    if (watched == nullptr) {
        // Nothing to watch: the pause runs to its deadline, in slices that
        // look for the stop between them.
        while (!deadline.passed() && !main_thread_stopping()) {
            const int left = deadline.remaining_ms();
            ::Sleep(static_cast<DWORD>(left < 0 || left > STOP_SLICE_MS ? STOP_SLICE_MS : left));
        }
        return WaitResult::TimedOut;
    }
    WSAPOLLFD entry{raw(watched->socket()), static_cast<short>(watch.input ? POLLRDNORM : 0), 0};
    for (;;) {
        const int ready = poll_slice(&entry, 1, deadline);
        if (ready < 0)
            return WaitResult::Watched; // no socket any more: the connection has failed
        if ((entry.revents & HANG_UP) != 0)
            return WaitResult::Watched;
        if ((entry.revents & POLLRDNORM) != 0 && watched->input_ready())
            return WaitResult::WatchedInput;
        if (deadline.passed())
            return WaitResult::TimedOut;
        // The stop shut the sockets down: as if the connection had hung up.
        if (main_thread_stopping())
            return WaitResult::Watched;
    }
}

} // namespace platform
