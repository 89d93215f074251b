// Names beneath a directory descriptor on Linux: openat2(2) through
// syscall(2) (the C library has no wrapper for it), and the *at calls
// relative to an opened parent.
#include "platform/beneath.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// openat2 answers EAGAIN when a rename elsewhere raced with the lookup; the
// lookup is then simply made again.
constexpr int OPEN_RETRIES = 8;

} // namespace

int openat2_beneath(int dirFd, const char* path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < OPEN_RETRIES; ++attempt) {
        long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR)
            break;
    }
    return NO_FILE;
}

bool open_parent(int dirFd, const char* path, Descriptor* parent, const char** name)
{
    const char* slash = std::strrchr(path, '/');
    const char* last = slash != nullptr ? slash + 1 : path;
    if (last[0] == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0)
        return false;
    char parentPath[PATH_MAX];
    if (slash == nullptr) {
        std::strcpy(parentPath, ".");
    } else {
        const auto length = static_cast<std::size_t>(slash - path);
        if (length == 0 || length >= sizeof parentPath)
            return false;
        std::memcpy(parentPath, path, length);
        parentPath[length] = '\0';
    }
    *parent = Descriptor(openat2_beneath(dirFd, parentPath, O_PATH | O_DIRECTORY, 0));
    *name = last;
    return parent->valid();
}

ShareLock share_name_now(const Descriptor& parent, const char* name)
{
    FileStatus folder {};
    if (::fstat(parent.get(), &folder) != 0)
        return ShareLock();
    return share_acquire_name(folder.st_dev, folder.st_ino, name, ShareMode::Exclusive);
}

bool check_regular(const Descriptor& fd, FileStatus* info)
{
    return fd.valid() && ::fstat(fd.get(), info) == 0 && S_ISREG(info->st_mode);
}

bool entry_facts_at(int dirFd, int parentFd, const char* parentPath, std::size_t parentLength, const char* name,
                    FileStatus* info)
{
    if (::fstatat(parentFd, name, info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISLNK(info->st_mode))
        return true;
    char linkPath[PATH_MAX];
    const std::size_t nameLength = std::strlen(name);
    if (parentLength + 1 + nameLength >= sizeof linkPath)
        return true;
    std::memcpy(linkPath, parentPath, parentLength);
    linkPath[parentLength] = '/';
    std::memcpy(linkPath + parentLength + 1, name, nameLength + 1);
    const Descriptor target(openat2_beneath(dirFd, linkPath, O_PATH, 0));
    FileStatus followed {};
    if (target.valid() && ::fstat(target.get(), &followed) == 0)
        *info = followed;
    return true;
}

Descriptor open_beneath(int dirFd, const char* path, int flags, mode_t mode)
{
    return Descriptor(openat2_beneath(dirFd, path, flags, mode));
}

} // namespace platform
