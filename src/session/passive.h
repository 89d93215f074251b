// Passive data connections: the session's passive listener, which PASV and
// EPSV open on the control connection's local address with a port from
// passive_ports, and the accept of the next transfer on it, which takes only
// a connection from the control peer's address. The commands themselves
// (PASV, EPSV, EPRT and the standard PORT) are declared in commands.h.
#pragma once

#include "platform/deadline.h"
#include "platform/socket.h"

#include <cstdint>

// The backlog of a passive listener: room for the client's connection and
// for a few strangers' that are accepted and closed before it.
inline constexpr int PASSIVE_BACKLOG = 8;

// Without passive_ports, the ports a passive listener tries first: the
// kernel's default ephemeral range, port by port, each bound by its number.
// A bind to port 0 (the kernel picks) skips every port that a connection in
// TIME_WAIT still holds, searching the whole range each time; after some ten
// thousand transfers in a minute that search costs milliseconds per PASV, and
// once the TIME_WAITs fill the range it finds nothing. A port bound by its
// number with SO_REUSEADDR takes such a port at once. After
// DEFAULT_PASSIVE_TRIES ports that are in use, the kernel picks after all.
inline constexpr std::uint16_t DEFAULT_PASSIVE_FIRST = 32768;
inline constexpr std::uint16_t DEFAULT_PASSIVE_LAST = 60999;
inline constexpr unsigned DEFAULT_PASSIVE_TRIES = 64;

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
