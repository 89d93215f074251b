// SIGINT and SIGTERM, turned into a call on the main thread, so that a
// service manager's stop ends the server the way closing the window does.
// SIGPIPE is ignored here too: a peer that resets a connection only makes a
// send fail.
#pragma once

namespace platform {

// Installs the handlers; onStop runs on the main thread, once per signal.
void stop_signal_install(void (*onStop)());

} // namespace platform
