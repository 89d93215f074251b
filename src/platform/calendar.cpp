// Calendar time with the C library's reentrant calls (gmtime_r, localtime_r)
// and timegm.
#include "platform/calendar.h"

namespace platform {

bool utc_calendar(std::int64_t seconds, std::tm* out)
{
    const auto time = static_cast<std::time_t>(seconds);
    return ::gmtime_r(&time, out) != nullptr;
}

bool local_calendar(std::int64_t seconds, std::tm* out)
{
    const auto time = static_cast<std::time_t>(seconds);
    return ::localtime_r(&time, out) != nullptr;
}

std::int64_t utc_seconds(std::tm* fields)
{
    return static_cast<std::int64_t>(::timegm(fields));
}

} // namespace platform
