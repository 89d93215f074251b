// Files named by a path on Linux: realpath(3), stat(2) and access(2), open
// and read, flock(2), mkostemp(3), fchmod and fchown, write and fsync,
// rename(2) and unlink(2).
#include "platform/named_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The transfer log's permission bits when it is made.
constexpr mode_t APPENDED_FILE_MODE = 0640;

} // namespace

std::optional<std::string> resolved_path(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return std::nullopt;
    return std::string(resolved);
}

bool path_status(const std::string& path, FileStatus* status)
{
    return ::stat(path.c_str(), status) == 0;
}

bool open_file_status(const Descriptor& file, FileStatus* status)
{
    return ::fstat(file.get(), status) == 0;
}

bool same_file(const FileStatus& a, const FileStatus& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool may_read(const std::string& path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

bool may_write(const std::string& path)
{
    return ::access(path.c_str(), W_OK) == 0;
}

bool may_change_folder(const std::string& path)
{
    return ::access(path.c_str(), W_OK | X_OK) == 0;
}

Descriptor open_for_reading(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return Descriptor(fd < 0 ? NO_FILE : fd);
}

bool read_to_end(const Descriptor& file, std::string* text)
{
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        text->append(buffer, static_cast<std::size_t>(count));
    }
}

LockResult lock_exclusive_now(const Descriptor& file)
{
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0)
        return LockResult::Locked;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

Descriptor create_unique_file(std::string* path)
{
    const int fd = ::mkostemp(path->data(), O_CLOEXEC);
    return Descriptor(fd < 0 ? NO_FILE : fd);
}

bool set_permissions_like(const Descriptor& file, const FileStatus& like)
{
    return ::fchmod(file.get(), like.st_mode & MODE_PERMISSIONS) == 0;
}

bool set_owner_like(const Descriptor& file, const FileStatus& like)
{
    // A file whose owner cannot be read is left as it is.
    FileStatus own {};
    if (::fstat(file.get(), &own) != 0 || (own.st_uid == like.st_uid && own.st_gid == like.st_gid))
        return true;
    return ::fchown(file.get(), like.st_uid, like.st_gid) == 0;
}

bool write_all(const Descriptor& file, const void* data, std::size_t length)
{
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(file.get(), next, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool sync_file(const Descriptor& file)
{
    return ::fsync(file.get()) == 0;
}

void sync_folder(const std::string& path)
{
    const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        (void)::fsync(folder.get());
}

bool rename_path(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool replace_held_file(const std::string& from, const std::string& to, Descriptor* held)
{
    // Linux replaces a file that is open, and the lock stays with held.
    (void)held;
    return rename_path(from, to);
}

void remove_path_failok(const std::string& path)
{
    (void)::unlink(path.c_str());
}

Descriptor open_for_appending(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          APPENDED_FILE_MODE);
    return Descriptor(fd < 0 ? NO_FILE : fd);
}

WriteResult write_now(const Descriptor& file, const void* data, std::size_t length, std::size_t* written)
{
    *written = 0;
    for (;;) {
        const ssize_t count = ::write(file.get(), data, length);
        if (count > 0) {
            *written = static_cast<std::size_t>(count);
            return WriteResult::Written;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return WriteResult::Full;
        if (count == 0)
            errno = EIO;
        return WriteResult::Failed;
    }
}

} // namespace platform
