// Who the server runs as, and the names the system's account database gives
// to user and group numbers: what a listing needs to show an entry's owner
// and what this process may do with it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>
#ifdef _WIN32
#include "platform/win32/posix_names.h"
#endif

namespace platform {

// The process's effective user and group, and its supplementary groups.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

[[nodiscard]] Identity process_identity();

// The name of a user or group as the system knows it; empty when it has
// none (or the lookup fails).
[[nodiscard]] std::string user_name(uid_t uid);
[[nodiscard]] std::string group_name(gid_t gid);

} // namespace platform
