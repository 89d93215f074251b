// Linux has no Windows service (service_control.h): its service is the
// systemd unit. Every call fails; the program offers none of them there.
#include "platform/service_control.h"

namespace platform {

namespace {

constexpr const char* NOT_HERE = "there is no Windows service on Linux (the systemd unit is the service)";

} // namespace

bool service_register(const std::string&, std::string* error)
{
    if (error != nullptr)
        *error = NOT_HERE;
    return false;
}

bool service_unregister(std::string* error)
{
    if (error != nullptr)
        *error = NOT_HERE;
    return false;
}

int service_dispatch(int (*)(), std::string* error)
{
    if (error != nullptr)
        *error = NOT_HERE;
    return -1;
}

bool service_running_as_service()
{
    return false;
}

void service_event_log_error(std::string_view) {}

bool standard_streams_to_file(const std::string&, std::string* error)
{
    if (error != nullptr)
        *error = NOT_HERE;
    return false;
}

} // namespace platform
