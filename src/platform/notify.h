// Socket notifications delivered as window messages, on the main thread.
//
// async_select(socket, window, message, events) asks that the window's
// procedure be called with (message, socket, event code) when one of the
// events happens on the socket:
//   FD_ACCEPT  a connection is waiting on a listening socket (again while one is);
//   FD_READ    data has arrived; not again until the next socket_receive;
//   FD_CLOSE   the peer has closed the connection or it failed; once;
//   FD_WRITE   at registration when the socket can take data, then again
//              when it can after a send found it full.
// A registration puts the socket into non-blocking mode and replaces any
// earlier registration of the same socket; events == 0 cancels it. A socket
// must be cancelled before it is closed.
#pragma once

#include "platform/socket_handle.h"
#include "platform/window.h"

namespace platform {

inline constexpr unsigned FD_READ = 1;
inline constexpr unsigned FD_WRITE = 2;
inline constexpr unsigned FD_ACCEPT = 8;
inline constexpr unsigned FD_CONNECT = 16;
inline constexpr unsigned FD_CLOSE = 32;

// Callable from any thread: a call from another thread is carried out on the
// main thread and waited for. Returns false when the registration failed or
// the server is stopping.
[[nodiscard]] bool async_select(SocketHandle fd, Window* window, unsigned message, unsigned events);

// Lets the read and write notifications of a registered socket fire again.
// Called by the socket layer after each receive and after a send that found
// the socket full; does not wait.
void async_select_rearm(SocketHandle fd);

// Drops every registration at once (main thread, at shutdown).
void async_select_cancel_all();

} // namespace platform
