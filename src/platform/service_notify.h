// Telling the service manager how the service is doing: the notification
// protocol of systemd's Type=notify, a datagram of "NAME=value" lines sent to
// the socket named in $NOTIFY_SOCKET. Written here directly, not through
// libsystemd: it is one datagram, and the program then runs the same with or
// without a service manager, in a chroot or a container.
#pragma once

#include <string_view>

namespace platform {

// Sends state (lines such as "READY=1" or "STATUS=..."), when the process
// runs under a manager that listens; true when the datagram went out, false
// when there is no $NOTIFY_SOCKET or it cannot be reached.
bool service_notify(std::string_view state);

} // namespace platform
