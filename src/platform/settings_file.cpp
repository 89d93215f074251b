// Editing the settings file on Linux: realpath, flock, fstat against stat,
// mkostemp, fchmod and fchown, fsync, rename.
#include "platform/settings_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

bool resolve_path(const std::string& path, std::string* resolved)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return false;
    *resolved = buffer;
    return true;
}

Descriptor open_for_reading(const char* path)
{
    return Descriptor(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

LockResult lock_whole_file_now(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return LockResult::Locked;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

bool still_named(int fd, const char* path, struct stat* info)
{
    struct stat named {};
    return ::fstat(fd, info) == 0 && ::stat(path, &named) == 0 && named.st_dev == info->st_dev &&
           named.st_ino == info->st_ino;
}

long long read_some(int fd, void* buffer, std::size_t capacity)
{
    for (;;) {
        const ssize_t count = ::read(fd, buffer, capacity);
        if (count < 0 && errno == EINTR)
            continue;
        return count;
    }
}

Descriptor create_hidden_file(const std::string& folder, const std::string& name, std::string* path)
{
    std::string pattern = folder + "/." + name + ".XXXXXX";
    Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.valid())
        *path = pattern;
    return file;
}

bool take_permissions_of(int fd, const struct stat& old)
{
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

bool take_owner_of(int fd, const struct stat& old)
{
    struct stat made {};
    return !(::fstat(fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
             ::fchown(fd, old.st_uid, old.st_gid) != 0);
}

bool sync_to_disk(int fd)
{
    return ::fsync(fd) == 0;
}

void sync_folder_failok(const std::string& folder)
{
    Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.valid())
        (void)::fsync(folderFd.get());
}

bool replace_file(const std::string& from, const std::string& to, Descriptor*)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void remove_file_failok(const std::string& path)
{
    (void)::unlink(path.c_str());
}

bool may_write_file(const std::string& path)
{
    return ::access(path.c_str(), W_OK) == 0;
}

bool may_write_folder(const std::string& folder)
{
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

} // namespace platform
