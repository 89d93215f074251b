// Directories beneath a directory descriptor on Linux: mkdirat and
// unlinkat relative to the opened parent.
#include "platform/directory.h"

#include "platform/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool directory_exists_beneath(int dirFd, const char* path)
{
    return open_beneath(dirFd, path, O_PATH | O_DIRECTORY).valid();
}

bool make_directory_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    const char* name = nullptr;
    if (!open_parent(dirFd, path, &parent, &name))
        return false;
    // An upload to the name would fail at its end.
    ShareLock nameShare = share_name_now(parent, name);
    if (!nameShare.held())
        return false;
    return ::mkdirat(parent.get(), name, 0777) == 0;
}

bool remove_directory_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    const char* name = nullptr;
    if (!open_parent(dirFd, path, &parent, &name))
        return false;
    return ::unlinkat(parent.get(), name, AT_REMOVEDIR) == 0;
}

} // namespace platform
