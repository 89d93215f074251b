// Files beneath a directory descriptor on Linux: openat2(2) through
// syscall(2) (the C library has no wrapper for it), the *at calls relative to
// an opened parent, and fstat on the opened descriptor for type and size.
#include "platform/file.h"

#include "platform/notify.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// openat2 answers EAGAIN when a rename elsewhere raced with the lookup; the
// lookup is then simply made again.
constexpr int OPEN_RETRIES = 8;

int openat2_beneath(int dirFd, const char* path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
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

// Splits path into its parent (opened beneath dirFd as a path-only directory
// descriptor) and its last component, which points into path. False when the
// parent cannot be opened or the last component is "." or "..", which name no
// entry of their own.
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

// Keeps only a regular file open, and notes its identity and size.
bool check_regular(const Descriptor& fd, struct stat* info)
{
    return fd.valid() && ::fstat(fd.get(), info) == 0 && S_ISREG(info->st_mode);
}

// The errors of a send that mean the connection is gone, as opposed to the
// file failing to give its bytes.
bool connection_broke(int error)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release()
{
    int fd = fd_;
    fd_ = NO_FILE;
    return fd;
}

void Descriptor::close()
{
    if (fd_ != NO_FILE) {
        // Nothing is written through a descriptor after close is called for
        // it, so its failure has nothing to report.
        (void)::close(fd_);
        fd_ = NO_FILE;
    }
}

Descriptor open_beneath(int dirFd, const char* path, int flags, mode_t mode)
{
    return Descriptor(openat2_beneath(dirFd, path, flags, mode));
}

Descriptor open_directory(const char* path)
{
    int fd;
    do {
        fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

bool path_exists_beneath(int dirFd, const char* path)
{
    return open_beneath(dirFd, path, O_PATH).valid();
}

bool make_directory_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    const char* name = nullptr;
    if (!open_parent(dirFd, path, &parent, &name))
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

bool delete_file_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    const char* name = nullptr;
    if (!open_parent(dirFd, path, &parent, &name))
        return false;
    struct stat info {};
    if (::fstatat(parent.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
        return false;
    // Deleting takes the file from everyone: it waits for no one and is
    // refused while a transfer of this process has it open.
    ShareLock share = share_acquire(info.st_dev, info.st_ino, ShareMode::Exclusive);
    if (!share.held())
        return false;
    return ::unlinkat(parent.get(), name, 0) == 0;
}

bool File::write_all(const void* data, std::size_t length)
{
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = ::write(fd_.get(), next, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

FileSend File::send_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs,
                       SocketHandle watchFd)
{
    auto position = static_cast<off_t>(offset);
    while (length > 0) {
        const ssize_t sent = ::sendfile(socket, fd_.get(), &position, length);
        if (sent > 0) {
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0)
            return FileSend::FileEnded;
        if (errno == EINTR)
            continue;
        if (socket_would_block()) {
            // Full: let a registered write notification fire again once it
            // drains, and wait for it here.
            async_select_rearm(socket);
            const Deadline stall = Deadline::within_ms(stallMs);
            switch (socket_wait(socket, POLLOUT, stall, watchFd)) {
            case WaitResult::TimedOut: return FileSend::TimedOut;
            case WaitResult::Watched: return FileSend::ConnectionFailed;
            case WaitResult::Ready: break;
            }
            continue;
        }
        return connection_broke(errno) ? FileSend::ConnectionFailed : FileSend::FileFailed;
    }
    return FileSend::Sent;
}

void File::close()
{
    fd_.close();
    share_.release();
    size_ = 0;
}

File file_open_read(int dirFd, const char* path)
{
    File file;
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer. It
    // changes nothing for the regular file that is all this keeps.
    Descriptor fd = open_beneath(dirFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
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

File file_create_write(int dirFd, const char* path)
{
    File file;
    // Not O_TRUNC: the file is emptied only once it is known to be a regular
    // file that nobody else here has open.
    Descriptor fd = open_beneath(dirFd, path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
    struct stat info {};
    if (!check_regular(fd, &info))
        return file;
    ShareLock share = share_acquire(info.st_dev, info.st_ino, ShareMode::Exclusive);
    if (!share.held())
        return file;
    if (info.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
        return file;
    file.fd_ = std::move(fd);
    file.share_ = std::move(share);
    file.size_ = 0;
    return file;
}

DirectorySearch::DirectorySearch(int dirFd, const char* path)
{
    Descriptor fd = open_beneath(dirFd, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd.valid())
        return;
    DIR* directory = ::fdopendir(fd.get());
    if (directory == nullptr)
        return;
    const int directoryFd = fd.release(); // now owned by the stream
    while (const dirent* entry = ::readdir(directory)) {
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isDirectory = ::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(info.st_mode);
        }
        entries_.push_back(Entry{entry->d_name, isDirectory});
    }
    (void)::closedir(directory);
    // Byte order of the names, whatever order the file system keeps.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

const DirectorySearch::Entry* DirectorySearch::next()
{
    return next_ < entries_.size() ? &entries_[next_++] : nullptr;
}

} // namespace platform
