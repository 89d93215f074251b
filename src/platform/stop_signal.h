// SIGINT and SIGTERM, turned into a call on the main thread, so that a
// service manager's stop ends the server the way closing the window does;
// SIGHUP, turned the same way into the reload a service manager asks for.
// SIGPIPE is ignored here too: a peer that resets a connection only makes a
// send fail.
#pragma once

namespace platform {

// Installs the handlers; onStop runs on the main thread, once per signal.
void stop_signal_install(void (*onStop)());
// Installs the SIGHUP handler; onReload runs on the main thread, once per
// signal (signals that arrive together are run once). A stop that arrives
// together with a reload wins: the reload is not run.
void reload_signal_install(void (*onReload)());

} // namespace platform
