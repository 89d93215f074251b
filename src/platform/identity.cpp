// The process's identity from the kernel, and user and group names through
// the C library's reentrant account lookups (getpwuid_r, getgrgid_r), which
// any session thread may call.
#include "platform/identity.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {

// A lookup's scratch buffer grows up to this before the name counts as
// unknown.
constexpr std::size_t LOOKUP_BUFFER_MAX = 1u << 20;

template <typename Record, typename Id, typename Lookup>
std::string name_of(Id id, Lookup lookup, char* Record::*field)
{
    std::string buffer(1024, '\0');
    for (;;) {
        Record record{};
        Record* found = nullptr;
        const int error = lookup(id, &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < LOOKUP_BUFFER_MAX) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->*field == nullptr)
            return {};
        return found->*field;
    }
}

} // namespace

Identity process_identity()
{
    Identity identity;
    identity.uid = ::geteuid();
    identity.gid = ::getegid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        identity.groups.resize(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, identity.groups.data());
        identity.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return identity;
}

std::string user_name(UserId uid)
{
    return name_of<passwd>(uid, ::getpwuid_r, &passwd::pw_name);
}

std::string group_name(GroupId gid)
{
    return name_of<group>(gid, ::getgrgid_r, &group::gr_name);
}

} // namespace platform
