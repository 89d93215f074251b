// The process's limit on open descriptors (RLIMIT_NOFILE): what a server
// of many sessions needs is more than the usual soft limit of 1024.
#pragma once

#include <cstdint>

namespace platform {

struct DescriptorLimit {
    std::uint64_t soft = 0; // what the process may open now
    std::uint64_t hard = 0; // what the soft limit may be raised to
};

// When the soft limit is below wanted, raises it to the hard limit (not
// beyond: an unprivileged process cannot). The limits as they are then;
// unchanged when the system refuses the raise (a service whose system
// calls are filtered).
[[nodiscard]] DescriptorLimit descriptor_limit_raise(std::uint64_t wanted);

} // namespace platform
