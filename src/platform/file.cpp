// Files beneath a directory descriptor on Linux: opened with openat2 (see
// beneath.h), fstat on the opened descriptor for type and size, reads at an
// offset with pread(2), times set with futimens and deletes with unlinkat
// relative to the opened parent.
#include "platform/file.h"

#include "platform/beneath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

Descriptor open_directory(const char* path)
{
    int fd;
    do {
        fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd < 0 ? NO_FILE : fd);
}

bool stat_beneath(int dirFd, const char* path, FileStatus* info)
{
    Descriptor fd = open_beneath(dirFd, path, O_PATH);
    return fd.valid() && ::fstat(fd.get(), info) == 0;
}

bool set_modified_beneath(int dirFd, const char* path, std::int64_t utcSeconds)
{
    // Opened for reading only (never blocking on a FIFO); the owner may set
    // the times of any file it can name.
    Descriptor fd = open_beneath(dirFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid())
        return false;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(utcSeconds), 0}};
    return ::futimens(fd.get(), times) == 0;
}

bool entry_facts_beneath(int dirFd, const char* path, FileStatus* info)
{
    if (std::strcmp(path, ".") == 0)
        return stat_beneath(dirFd, path, info);
    Descriptor parent;
    const char* name = nullptr;
    if (!open_parent(dirFd, path, &parent, &name))
        return false;
    const char* slash = std::strrchr(path, '/');
    const std::size_t parentLength = slash != nullptr ? static_cast<std::size_t>(slash - path) : 1;
    return entry_facts_at(dirFd, parent.get(), slash != nullptr ? path : ".", parentLength, name, info);
}

bool path_exists_beneath(int dirFd, const char* path)
{
    return open_beneath(dirFd, path, O_PATH).valid();
}

bool delete_file_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    const char* name = nullptr;
    if (!open_parent(dirFd, path, &parent, &name))
        return false;
    FileStatus info {};
    if (::fstatat(parent.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
        return false;
    // Deleting takes the file from everyone: it waits for no one and is
    // refused while a transfer of this process has it open, or is uploading
    // to its name.
    ShareLock nameShare = share_name_now(parent, name);
    ShareLock share = share_acquire(info.st_dev, info.st_ino, ShareMode::Exclusive);
    if (!nameShare.held() || !share.held())
        return false;
    return ::unlinkat(parent.get(), name, 0) == 0;
}

std::ptrdiff_t File::read_at(std::uint64_t offset, void* buffer, std::size_t length)
{
    ssize_t read = 0;
    do {
        read = ::pread(fd_.get(), buffer, length, static_cast<off_t>(offset));
    } while (read < 0 && errno == EINTR);
    return read;
}

File file_open_read(int dirFd, const char* path)
{
    File file;
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer. It
    // changes nothing for the regular file that is all this keeps.
    Descriptor fd = open_beneath(dirFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    FileStatus info {};
    if (!check_regular(fd, &info))
        return file;
    ShareLock share = share_acquire(info.st_dev, info.st_ino, ShareMode::Read);
    if (!share.held())
        return file;
    file.fd_ = std::move(fd);
    file.share_ = std::move(share);
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    return file;
}

} // namespace platform
