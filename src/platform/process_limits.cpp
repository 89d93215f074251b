// RLIMIT_NOFILE through getrlimit and setrlimit.
#include "platform/process_limits.h"

#include <sys/resource.h>

namespace platform {

namespace {

std::uint64_t limit_value(rlim_t value)
{
    return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

} // namespace

DescriptorLimit descriptor_limit_raise(std::uint64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return DescriptorLimit{};
    if (limit_value(limit.rlim_cur) < wanted && limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return DescriptorLimit{limit_value(limit.rlim_cur), limit_value(limit.rlim_max)};
}

} // namespace platform
