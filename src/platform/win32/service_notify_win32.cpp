// The notification protocol of systemd's Type=notify has no counterpart in
// a console on Windows: a Windows service tells the service control manager
// its state through its own entry point instead.
#include "platform/service_notify.h"

namespace platform {

bool service_notify(std::string_view)
{
    return false;
}

} // namespace platform
