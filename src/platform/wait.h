// The waits of a session: for a socket to become ready, or for an event to
// be set. Each is bounded by a deadline and by what it watches: the
// connection a wait watches (the control connection, for every wait of a
// transfer) ends it when its peer hangs up and, when asked, when it has
// input to hand out. The watched connection is a Transport, not a socket:
// a transport that receives in records may hold input already taken in
// while its socket is quiet, and a readable socket may hold only part of a
// record, which is no input yet.
#pragma once

#include "platform/deadline.h"
#include "platform/socket_handle.h"

#include <cstddef>

namespace platform {

class Event;

// What a wait needs of a connection it watches: its socket, the input it
// has taken in already, and whether what its socket shows is input. Every
// Transport (transport.h) is one.
class InputSource {
public:
    // The socket under the connection.
    [[nodiscard]] virtual SocketHandle socket() const = 0;
    // Bytes received and held, handed out by the next receive without
    // waiting (none where the kernel holds them).
    [[nodiscard]] virtual std::size_t pending() const = 0;
    // Called when the socket shows input: takes in what it holds, without
    // waiting, where the connection must, and says whether there is input
    // to hand out now (true too when the connection has ended or failed,
    // which the next receive tells). A socket that holds part of a record
    // only is no input for a connection that receives in records.
    [[nodiscard]] virtual bool input_ready() = 0;

protected:
    ~InputSource() = default;
};

// What a socket is waited for.
enum class Direction {
    Read,  // bytes to receive, a connection to accept, or the end of the stream
    Write, // room to send, or the outcome of a connect
};

// What ends a wait beside its own readiness and its deadline.
struct Watch {
    // The connection whose hang-up (or failure) ends the wait (a transfer's
    // control connection, its transport); none when nullptr.
    InputSource* connection = nullptr;
    // Its input ends the wait too: a line's worth, as its transport hands
    // input out (a dialect that reads commands during transfers).
    bool input = false;
};

// How a wait ended.
enum class WaitResult {
    Ready,        // the socket is ready (or has failed: the next call says which), the event is set
    TimedOut,     // the deadline passed first
    Watched,      // the watched connection hung up or failed first
    WatchedInput, // the watched connection has input (when asked)
};

// Waits until socket is ready in direction, the deadline passes, or the
// watch ends the wait.
[[nodiscard]] WaitResult wait_socket(SocketHandle socket, Direction direction, Deadline deadline,
                                     const Watch& watch = {});
// Waits until event is set (Ready; it is not reset), the deadline passes,
// or the watch ends the wait.
[[nodiscard]] WaitResult wait_event(Event& event, Deadline deadline, const Watch& watch = {});
// Waits until the deadline passes (TimedOut, the pause's own end), unless
// the watch ends the wait first: the pause of a transfer paced to a rate,
// which the client's hang-up (and, when watched, its commands) cut short.
// Never Ready. A deadline that has passed returns at once.
[[nodiscard]] WaitResult wait_pause(Deadline deadline, const Watch& watch = {});

} // namespace platform
