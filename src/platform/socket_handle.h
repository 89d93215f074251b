// The handle of a socket as the layer's calls take it: the descriptor number.
// Apart from socket.h so that the notifications (notify.h), which the socket
// calls re-arm, can name a socket without the socket calls.
#pragma once

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;

} // namespace platform
