// Windows sets no limit on the handles of a process that a server of
// SLOT_CAPACITY sessions could reach (some sixteen million), and its
// descriptors are handles (beneath_win32.h): there is nothing to raise.
#include "platform/process_limits.h"

#include <cstdint>

namespace platform {

DescriptorLimit descriptor_limit_raise(std::uint64_t)
{
    return DescriptorLimit{UINT64_MAX, UINT64_MAX};
}

} // namespace platform
