// Connections from a trusted proxy whose PROXY header has not come yet
// (proxy_protocol). They wait on the main thread without ever holding it up:
// each is registered for its read notifications (WM_PROXY_HEADER_EVENT), and
// each notification takes what has arrived of its header, never a byte
// beyond it. A wait ends when the header is whole, and the connection goes
// on to the accept's checks under the client's own address; or, closed
// without a word and logged, when what came is no header, the connection
// closes, or its time is up. No slot is taken while the header is awaited.
// One timer, set for the end of the oldest wait, ends the waits whose time
// is up.
#pragma once

#include "platform/endpoint.h"
#include "platform/socket.h"
#include "platform/window.h"

#include <optional>

// The most connections that wait for their header at once; a connection
// beyond them is refused. A balancer sends its header in the connection's
// first segment, so a wait lasts about a round trip.
inline constexpr int PROXY_WAITS_MAX = 64;
// How long a header is waited for when login_timeout is 0 (off): the wait
// has its own bound all the same.
inline constexpr int PROXY_WAIT_UNLIMITED_LOGIN_SECONDS = 60;

// A connection whose header has come.
struct ProxyArrival {
    platform::Socket socket;
    // Who sent the header.
    platform::Endpoint proxy;
    // The client the header names (the proxy itself for a connection of the
    // proxy's own), and the address that client connected to (for such a
    // connection, the one the proxy connected to).
    platform::Endpoint client;
    platform::Endpoint reached;
};

// Main thread. At server start: notifications go to window, and a header is
// waited for seconds at most.
void proxy_waits_start(platform::Window* window, int seconds);
// At server stop: every wait is ended, its connection closed.
void proxy_waits_stop();
// A connection accepted from a trusted proxy: the arrival at once when its
// header is there already, else its wait begins (nothing is returned). One
// beyond PROXY_WAITS_MAX, or that cannot be registered, is refused at once.
[[nodiscard]] std::optional<ProxyArrival> proxy_wait_begin(platform::Socket socket, const platform::Endpoint& proxy);
// A notification for fd (one of the waiting connections): the arrival once
// its header is whole, and nothing while it is not or when the wait ended.
[[nodiscard]] std::optional<ProxyArrival> proxy_wait_event(platform::SocketHandle fd);
// How many connections wait for their header now (any thread).
[[nodiscard]] int proxy_waits_now();
