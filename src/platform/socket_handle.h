// The handle of a socket as the layer's calls take it: the descriptor number
// (on Windows, the Winsock SOCKET).
// Apart from socket.h so that the notifications (notify.h), which the socket
// calls re-arm, can name a socket without the socket calls.
#pragma once

#include <cstdint>

namespace platform {

#ifdef _WIN32
// A Winsock SOCKET, and its INVALID_SOCKET.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle NO_SOCKET = ~static_cast<SocketHandle>(0);
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
#endif

} // namespace platform
