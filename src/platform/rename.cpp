// Renames beneath a directory descriptor on Linux: renameat between the
// opened parents, under the shares of both names and both files.
#include "platform/rename.h"

#include "platform/beneath.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

bool rename_beneath(int dirFd, const char* from, const char* to)
{
    Descriptor fromParent;
    Descriptor toParent;
    const char* fromName = nullptr;
    const char* toName = nullptr;
    if (!open_parent(dirFd, from, &fromParent, &fromName) || !open_parent(dirFd, to, &toParent, &toName))
        return false;
    FileStatus source {};
    if (::fstatat(fromParent.get(), fromName, &source, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Both names and both files are taken from everyone for the moment of
    // the rename.
    ShareLock fromNameShare = share_name_now(fromParent, fromName);
    ShareLock toNameShare = share_name_now(toParent, toName);
    ShareLock sourceShare = share_acquire(source.st_dev, source.st_ino, ShareMode::Exclusive);
    if (!fromNameShare.held() || !toNameShare.held() || !sourceShare.held())
        return false;
    FileStatus target {};
    ShareLock targetShare;
    if (::fstatat(toParent.get(), toName, &target, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(target.st_mode) || (target.st_dev == source.st_dev && target.st_ino == source.st_ino))
            return false;
        targetShare = share_acquire(target.st_dev, target.st_ino, ShareMode::Exclusive);
        if (!targetShare.held())
            return false;
    }
    return ::renameat(fromParent.get(), fromName, toParent.get(), toName) == 0;
}

} // namespace platform
