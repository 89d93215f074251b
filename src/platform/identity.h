// Who the server runs as, and the names the system's account database gives
// to user and group numbers: what a listing needs to show an entry's owner
// and what this process may do with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The numbers the system gives a user and a group.
using UserId = std::uint32_t;
using GroupId = std::uint32_t;

// The process's effective user and group, and its supplementary groups.
struct Identity {
    UserId uid = 0;
    GroupId gid = 0;
    std::vector<GroupId> groups;
};

[[nodiscard]] Identity process_identity();

// The name of a user or group as the system knows it; empty when it has
// none (or the lookup fails).
[[nodiscard]] std::string user_name(UserId uid);
[[nodiscard]] std::string group_name(GroupId gid);

} // namespace platform
