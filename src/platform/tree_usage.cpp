// What a part of a tree holds, on Linux: each directory read with readdir
// through a descriptor opened beneath the root, each entry's status with
// fstatat on it, links not followed.
#include "platform/tree_usage.h"

#include "platform/beneath.h"
#include "platform/descriptor.h"
#include "platform/tree_walk.h"
#include "platform/upload.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace platform {

namespace {

bool upload_temporary(const char* name)
{
    return std::strncmp(name, UPLOAD_TEMPORARY_PREFIX, std::strlen(UPLOAD_TEMPORARY_PREFIX)) == 0;
}

} // namespace

bool tree_walk::count_directory(int dirFd, const std::string& path, TreeUsage* usage, std::vector<std::string>* pending)
{
    Descriptor fd = open_beneath(dirFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd.valid())
        return false;
    DIR* directory = ::fdopendir(fd.get());
    if (directory == nullptr)
        return false;
    const int directoryFd = fd.release(); // now owned by the stream
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || upload_temporary(name))
            continue;
        struct stat info {};
        if (::fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        ++usage->entries;
        if (S_ISREG(info.st_mode))
            usage->bytes += static_cast<std::uint64_t>(info.st_size);
        else if (S_ISDIR(info.st_mode))
            pending->push_back(path == "." ? std::string(name) : path + "/" + name);
    }
    (void)::closedir(directory);
    return true;
}

bool entry_usage_beneath(int dirFd, const char* path, TreeUsage* usage)
{
    // O_PATH with O_NOFOLLOW opens a link itself.
    Descriptor fd = open_beneath(dirFd, path, O_PATH | O_NOFOLLOW);
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0)
        return false;
    ++usage->entries;
    if (S_ISREG(info.st_mode))
        usage->bytes += static_cast<std::uint64_t>(info.st_size);
    else if (S_ISDIR(info.st_mode))
        (void)tree_usage_beneath(dirFd, path, usage);
    return true;
}

} // namespace platform
