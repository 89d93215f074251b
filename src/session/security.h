// TLS on a session's data connections (standard dialect, RFC 4217): the
// encrypted transport a data connection takes under PROT P. The control
// connection's is session_secure_control (session.h), the commands are in
// commands.h.
#pragma once

#include "platform/transport.h"
#include "platform/wait.h"

#include <string_view>

// How a data connection's opening under PROT P ended.
enum class DataSecuring {
    Secured, // encrypted, and (where required) resuming the control connection's session
    Failed,  // refused or failed: logged with the client's address; the command answers 425
};
// Puts the encrypted transport on a data connection that has just been made
// or accepted (fd), for a session whose data connections are encrypted, and
// makes its handshake within data_timeout while the control connection
// stays (watch). sendsFile: a download, which the kernel may encrypt.
[[nodiscard]] DataSecuring session_secure_data(int slotIndex, platform::ConnectionTransport& transport,
                                               platform::SocketHandle fd, bool sendsFile,
                                               const platform::Watch& watch);
