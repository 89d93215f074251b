// Windows has no user and group numbers. Every entry is described as owned
// by the server's own account (one number, 1, for user and group alike,
// which beneath_win32.cpp gives every entry), and its permission bits say
// what Windows lets anyone do with it (a read-only file has no write bits),
// so that a listing's access facts come from the owner's bits. The names shown are fixed ones: Windows owners are
// accounts of the machine or a domain, not for a client to learn.
#include "platform/identity.h"

namespace platform {

namespace {

constexpr UserId ENTRY_OWNER = 1;

} // namespace

Identity process_identity()
{
    return Identity{ENTRY_OWNER, ENTRY_OWNER, {}};
}

std::string user_name(UserId uid)
{
    return uid == ENTRY_OWNER ? "owner" : "";
}

std::string group_name(GroupId gid)
{
    return gid == ENTRY_OWNER ? "group" : "";
}

} // namespace platform
