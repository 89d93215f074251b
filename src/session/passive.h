// Passive data connections: the session's passive listener, which PASV and
// EPSV open on the control connection's local address with a port from
// passive_ports, and the accept of the next transfer on it, which takes only
// a connection from the control peer's address. The commands themselves
// (PASV, EPSV, EPRT and the standard PORT) are declared in commands.h.
#pragma once

#include "platform/deadline.h"
#include "platform/socket.h"

// The backlog of a passive listener: room for the client's connection and
// for a few strangers' that are accepted and closed before it.
inline constexpr int PASSIVE_BACKLOG = 8;

// True when the slot's session has a passive listener waiting for the next
// transfer.
[[nodiscard]] bool passive_pending(int slotIndex);

enum class PassiveAccept {
    Accepted, // *data holds the client's connection, non-blocking
    TimedOut, // no connection from the client's address before the deadline
    Watched,  // the control connection hung up first
    Failed,   // the listener failed
};
// Takes the session's passive listener (it is closed when this returns,
// whatever the outcome) and waits until the deadline for a connection from
// the control peer's address. A connection from any other address is logged,
// closed and not counted: the wait goes on.
[[nodiscard]] PassiveAccept passive_accept(int slotIndex, platform::Deadline deadline, platform::Socket* data);
