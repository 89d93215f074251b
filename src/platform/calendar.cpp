// Calendar time, on both sides of the layer, with the C library's reentrant
// calls (gmtime_r, localtime_r, which mingw-w64 gives with
// _POSIX_THREAD_SAFE_FUNCTIONS) and timegm, whose name on Windows is
// _mkgmtime.
#include "platform/calendar.h"

#include <time.h>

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
#ifdef _WIN32
    return static_cast<std::int64_t>(::_mkgmtime(fields));
#else
    return static_cast<std::int64_t>(::timegm(fields));
#endif
}

} // namespace platform
