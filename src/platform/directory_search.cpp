// Directory searches on Linux: readdir(3) of a directory opened beneath the
// root, each entry's facts read relative to it.
#include "platform/directory_search.h"

#include "platform/beneath.h"
#include "platform/upload.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

bool DirectorySearch::read(int dirFd, const char* path, Facts facts)
{
    entries_.clear();
    next_ = 0;
    Descriptor fd = open_beneath(dirFd, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd.valid())
        return false;
    DIR* directory = ::fdopendir(fd.get());
    if (directory == nullptr)
        return false;
    const int directoryFd = fd.release(); // now owned by the stream
    const std::size_t pathLength = std::strlen(path);
    while (const dirent* entry = ::readdir(directory)) {
        // An upload's temporary file is no entry of the folder yet.
        if (std::strncmp(entry->d_name, UPLOAD_TEMPORARY_PREFIX, std::strlen(UPLOAD_TEMPORARY_PREFIX)) == 0)
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            FileStatus info {};
            isDirectory = ::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(info.st_mode);
        }
        Entry& added = entries_.emplace_back(Entry{entry->d_name, isDirectory});
        const bool dots = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
        if (facts == Facts::Read && !dots)
            added.hasFacts = entry_facts_at(dirFd, directoryFd, path, pathLength, entry->d_name, &added.facts);
    }
    (void)::closedir(directory);
    // Byte order of the names, whatever order the file system keeps.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

const DirectorySearch::Entry* DirectorySearch::next()
{
    return next_ < entries_.size() ? &entries_[next_++] : nullptr;
}


} // namespace platform
