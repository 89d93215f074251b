// What the service control manager asks for, on Windows: the stop and the
// reload that Ctrl+C and the handlers of stop_signal.h stand for.
#pragma once

namespace platform::win32 {

// The stop, as Ctrl+C asks for it (once; later calls change nothing).
void stop_request();
// The reload of reload_signal_install, posted to the main thread; nothing
// when none is installed.
void reload_request();

} // namespace platform::win32
