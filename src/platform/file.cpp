// Files beneath a directory descriptor on Linux: openat2(2) through
// syscall(2) (the C library has no wrapper for it), the *at calls relative to
// an opened parent, fstat on the opened descriptor for type and size,
// downloads sent with sendfile(2) or with pread and send through a buffer,
// and uploads written into an O_TMPFILE file (or a hidden one) that linkat
// and renameat put in place.
#include "platform/file.h"

#include "platform/notify.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// openat2 answers EAGAIN when a rename elsewhere raced with the lookup; the
// lookup is then simply made again.
constexpr int OPEN_RETRIES = 8;

// Links met in the last component of an upload's name before it is given up,
// as the kernel gives up a lookup (ELOOP).
constexpr int LINK_HOPS = 40;

// Hidden names tried for one temporary file before the upload is given up.
constexpr int NAME_ATTEMPTS = 16;

// The permission bits an upload keeps from the file it replaces; the set-id
// and sticky bits are not carried over to contents that a client chose.
constexpr mode_t KEPT_PERMISSIONS = 0777;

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

// Follows links in the last component of path, as an open would, but one
// link at a time: each link's text is taken from the folder that holds it and
// that folder is opened beneath dirFd again, so a link that leads out is
// refused just as openat2 refuses it. Ends with the folder of the entry the
// name comes to (which need not exist) in *parent and its name in name
// (NAME_MAX + 1 bytes).
bool resolve_upload_target(int dirFd, const char* path, Descriptor* parent, char* name)
{
    char current[PATH_MAX];
    if (std::strlen(path) >= sizeof current)
        return false;
    std::strcpy(current, path);
    for (int hop = 0; hop < LINK_HOPS; ++hop) {
        const char* last = nullptr;
        if (!open_parent(dirFd, current, parent, &last) || std::strlen(last) > NAME_MAX)
            return false;
        struct stat info {};
        if (::fstatat(parent->get(), last, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return false;
            std::strcpy(name, last);
            return true;
        }
        if (!S_ISLNK(info.st_mode)) {
            std::strcpy(name, last);
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(parent->get(), last, target, sizeof target);
        // An absolute link never stays beneath dirFd.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] == '/')
            return false;
        const auto folderLength = static_cast<std::size_t>(last - current); // with its slash
        if (folderLength + static_cast<std::size_t>(length) >= sizeof current)
            return false;
        std::memcpy(current + folderLength, target, static_cast<std::size_t>(length));
        current[folderLength + static_cast<std::size_t>(length)] = '\0';
    }
    return false;
}

// A hidden name for a temporary file, different for every call in this
// process and from every other process's names.
void make_temporary_name(char* name)
{
    static std::atomic<unsigned> counter{0};
    const unsigned number = counter.fetch_add(1, std::memory_order_relaxed);
    (void)std::snprintf(name, UPLOAD_TEMPORARY_NAME_SIZE, "%s%d.%u", UPLOAD_TEMPORARY_PREFIX,
                        static_cast<int>(::getpid()), number);
}

// The path under which the kernel links an open unnamed file.
void proc_fd_path(int fd, char* path, std::size_t size)
{
    (void)std::snprintf(path, size, "/proc/self/fd/%d", fd);
}

// Creates the temporary file of an upload in the folder parent: without a
// name where the file system allows it and the file can later be linked
// (through /proc), under a hidden name otherwise (written to name, which
// stays empty for an unnamed file).
Descriptor create_temporary(const Descriptor& parent, mode_t mode, char* name)
{
    name[0] = '\0';
    Descriptor fd(openat2_beneath(parent.get(), ".", O_TMPFILE | O_RDWR, mode));
    if (fd.valid()) {
        char procPath[64];
        proc_fd_path(fd.get(), procPath, sizeof procPath);
        if (::faccessat(AT_FDCWD, procPath, F_OK, AT_SYMLINK_NOFOLLOW) == 0)
            return fd;
        fd.close();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // The folder refuses new files (permissions, a full disk): a named
        // file would be refused as well.
        return fd;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        make_temporary_name(name);
        fd = Descriptor(openat2_beneath(parent.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, mode));
        if (fd.valid() || errno != EEXIST)
            break;
    }
    if (!fd.valid())
        name[0] = '\0';
    return fd;
}

// Writes all of data to fd; false when the file system refuses.
bool write_all_to(int fd, const void* data, std::size_t length)
{
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = ::write(fd, next, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Takes an exclusive share of the entry name in the folder parent, for the
// moment of an operation on it.
ShareLock share_name_now(const Descriptor& parent, const char* name)
{
    struct stat folder {};
    if (::fstat(parent.get(), &folder) != 0)
        return ShareLock();
    return share_acquire_name(folder.st_dev, folder.st_ino, name, ShareMode::Exclusive);
}

// Keeps only a regular file open, and notes its identity and size.
bool check_regular(const Descriptor& fd, struct stat* info)
{
    return fd.valid() && ::fstat(fd.get(), info) == 0 && S_ISREG(info->st_mode);
}

// The facts of entry name of the directory parentFd, whose path beneath
// dirFd is the first parentLength bytes of parentPath: the entry's own
// status, or, for a symbolic link, its target's when the target resolves
// beneath dirFd. The link is resolved from dirFd, not from its directory,
// so a link into a sibling directory is followed like any other inside.
bool entry_facts_at(int dirFd, int parentFd, const char* parentPath, std::size_t parentLength, const char* name,
                    struct stat* info)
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
    struct stat followed {};
    if (target.valid() && ::fstat(target.get(), &followed) == 0)
        *info = followed;
    return true;
}

// A send from a file has found the socket full: lets a registered write
// notification fire again once it drains, and waits for room at most stallMs,
// and only while watchFd stays (with watchInput, until it has input). False
// with *ended set when the send is to end instead.
bool wait_for_room(SocketHandle socket, int stallMs, SocketHandle watchFd, bool watchInput, FileSend* ended)
{
    async_select_rearm(socket);
    const Deadline stall = Deadline::within_ms(stallMs);
    switch (socket_wait(socket, POLLOUT, stall, watchFd, watchInput)) {
    case WaitResult::TimedOut: *ended = FileSend::TimedOut; return false;
    case WaitResult::Watched: *ended = FileSend::ConnectionFailed; return false;
    case WaitResult::WatchedInput: *ended = FileSend::Interrupted; return false;
    case WaitResult::Ready: break;
    }
    return true;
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

Descriptor open_directory(const char* path)
{
    int fd;
    do {
        fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd < 0 ? NO_FILE : fd);
}

Descriptor open_beneath(int dirFd, const char* path, int flags, mode_t mode)
{
    return Descriptor(openat2_beneath(dirFd, path, flags, mode));
}

bool last_write_lacked_space()
{
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
}

bool stat_beneath(int dirFd, const char* path, struct stat* info)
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

bool entry_facts_beneath(int dirFd, const char* path, struct stat* info)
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

bool directory_exists_beneath(int dirFd, const char* path)
{
    return open_beneath(dirFd, path, O_PATH | O_DIRECTORY).valid();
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
    // refused while a transfer of this process has it open, or is uploading
    // to its name.
    ShareLock nameShare = share_name_now(parent, name);
    ShareLock share = share_acquire(info.st_dev, info.st_ino, ShareMode::Exclusive);
    if (!nameShare.held() || !share.held())
        return false;
    return ::unlinkat(parent.get(), name, 0) == 0;
}

bool rename_beneath(int dirFd, const char* from, const char* to)
{
    Descriptor fromParent;
    Descriptor toParent;
    const char* fromName = nullptr;
    const char* toName = nullptr;
    if (!open_parent(dirFd, from, &fromParent, &fromName) || !open_parent(dirFd, to, &toParent, &toName))
        return false;
    struct stat source {};
    if (::fstatat(fromParent.get(), fromName, &source, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Both names and both files are taken from everyone for the moment of
    // the rename.
    ShareLock fromNameShare = share_name_now(fromParent, fromName);
    ShareLock toNameShare = share_name_now(toParent, toName);
    ShareLock sourceShare = share_acquire(source.st_dev, source.st_ino, ShareMode::Exclusive);
    if (!fromNameShare.held() || !toNameShare.held() || !sourceShare.held())
        return false;
    struct stat target {};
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

FileSend File::send_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs,
                       SocketHandle watchFd, bool watchInput, std::size_t* sentOut)
{
    auto position = static_cast<off_t>(offset);
    const std::size_t asked = length;
    auto report = [&](FileSend result) {
        if (sentOut != nullptr)
            *sentOut = asked - length;
        return result;
    };
    while (length > 0) {
        const ssize_t sent = ::sendfile(socket, fd_.get(), &position, length);
        if (sent > 0) {
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0)
            return report(FileSend::FileEnded);
        if (errno == EINTR)
            continue;
        if (socket_would_block()) {
            FileSend ended = FileSend::Sent;
            if (!wait_for_room(socket, stallMs, watchFd, watchInput, &ended))
                return report(ended);
            continue;
        }
        return report(connection_broke(errno) ? FileSend::ConnectionFailed : FileSend::FileFailed);
    }
    return report(FileSend::Sent);
}

FileSend File::copy_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs, char* buffer,
                       SocketHandle watchFd, bool watchInput, std::size_t* sentOut)
{
    auto position = static_cast<off_t>(offset);
    const std::size_t asked = length;
    auto report = [&](FileSend result) {
        if (sentOut != nullptr)
            *sentOut = asked - length;
        return result;
    };
    while (length > 0) {
        const std::size_t want = length < COPY_BLOCK ? length : COPY_BLOCK;
        ssize_t read = 0;
        do {
            read = ::pread(fd_.get(), buffer, want, position);
        } while (read < 0 && errno == EINTR);
        if (read == 0)
            return report(FileSend::FileEnded);
        if (read < 0)
            return report(FileSend::FileFailed);
        position += static_cast<off_t>(read);
        const char* next = buffer;
        auto left = static_cast<std::size_t>(read);
        while (left > 0) {
            const ssize_t sent = socket_send_some(socket, next, left);
            if (sent > 0) {
                next += sent;
                left -= static_cast<std::size_t>(sent);
                length -= static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && socket_would_block()) {
                FileSend ended = FileSend::Sent;
                if (!wait_for_room(socket, stallMs, watchFd, watchInput, &ended))
                    return report(ended);
                continue;
            }
            return report(FileSend::ConnectionFailed);
        }
    }
    return report(FileSend::Sent);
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

Upload& Upload::operator=(Upload&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        parent_ = std::move(other.parent_);
        std::memcpy(name_, other.name_, sizeof name_);
        std::memcpy(temporaryName_, other.temporaryName_, sizeof temporaryName_);
        targetExisted_ = other.targetExisted_;
        targetSize_ = other.targetSize_;
        inPlace_ = other.inPlace_;
        mustBeNew_ = other.mustBeNew_;
        nameShare_ = std::move(other.nameShare_);
        targetShare_ = std::move(other.targetShare_);
        temporaryShare_ = std::move(other.temporaryShare_);
    }
    return *this;
}

bool Upload::write_all(const void* data, std::size_t length)
{
    return write_all_to(fd_.get(), data, length);
}

bool Upload::link_temporary(const char* name)
{
    char procPath[64];
    proc_fd_path(fd_.get(), procPath, sizeof procPath);
    return ::linkat(AT_FDCWD, procPath, parent_.get(), name, AT_SYMLINK_FOLLOW) == 0;
}

bool Upload::name_temporary()
{
    if (temporaryName_[0] != '\0')
        return true;
    char name[UPLOAD_TEMPORARY_NAME_SIZE];
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        make_temporary_name(name);
        if (link_temporary(name)) {
            std::memcpy(temporaryName_, name, sizeof name);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return false;
}

bool Upload::put_in_place(bool replace)
{
    if (temporaryName_[0] == '\0') {
        // Where nothing is to be replaced, the unnamed file is linked as the
        // target at once; linkat never replaces anything.
        if (!replace || !targetExisted_) {
            if (link_temporary(name_))
                return true;
            if (!replace || errno != EEXIST)
                return false;
        }
        if (!name_temporary())
            return false;
    }
    bool moved = false;
    if (replace) {
        moved = ::renameat(parent_.get(), temporaryName_, parent_.get(), name_) == 0;
    } else {
        moved = ::renameat2(parent_.get(), temporaryName_, parent_.get(), name_, RENAME_NOREPLACE) == 0;
        if (!moved && errno == EINVAL) {
            // A file system that cannot rename without replacing: look first.
            struct stat info {};
            moved = ::fstatat(parent_.get(), name_, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                    ::renameat(parent_.get(), temporaryName_, parent_.get(), name_) == 0;
        }
    }
    if (moved)
        temporaryName_[0] = '\0';
    return moved;
}

void Upload::end()
{
    if (temporaryName_[0] != '\0') {
        (void)::unlinkat(parent_.get(), temporaryName_, 0);
        temporaryName_[0] = '\0';
    }
    fd_.close();
    parent_.close();
    temporaryShare_.release();
    targetShare_.release();
    nameShare_.release();
}

bool Upload::commit()
{
    if (!valid())
        return false;
    if (inPlace_) {
        end();
        return true;
    }
    const bool placed = put_in_place(!mustBeNew_);
    end();
    return placed;
}

void Upload::close()
{
    if (!valid())
        return;
    if (!targetExisted_ && !inPlace_)
        (void)put_in_place(false);
    end();
}

void Upload::discard()
{
    if (!valid())
        return;
    if (inPlace_ && targetExisted_) {
        // A file that cannot be cut back keeps what arrived, as any
        // incomplete upload into it does.
        if (::ftruncate(fd_.get(), static_cast<off_t>(targetSize_)) != 0) {
        }
    } else if (inPlace_) {
        // The file made for the upload, as long as the name is still it:
        // the name's share kept any other upload of this server off it.
        struct stat made {};
        struct stat named {};
        if (::fstat(fd_.get(), &made) == 0 && ::fstatat(parent_.get(), name_, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == named.st_dev && made.st_ino == named.st_ino)
            (void)::unlinkat(parent_.get(), name_, 0);
    }
    // Aside, the temporary file goes with the upload's end.
    end();
}

namespace {

// The folder and name an upload to path writes to (links in the last
// component followed beneath dirFd), with the exclusive share of that name;
// not held when the name is refused or being uploaded to already.
ShareLock take_upload_name(int dirFd, const char* path, Descriptor* parent, char* name)
{
    struct stat folder {};
    if (!resolve_upload_target(dirFd, path, parent, name) || ::fstat(parent->get(), &folder) != 0)
        return ShareLock();
    return share_acquire_name(folder.st_dev, folder.st_ino, name, ShareMode::Exclusive);
}

} // namespace

Upload upload_open_in_place(int dirFd, const char* path, bool append, std::uint64_t offset, UploadName naming)
{
    Upload upload;
    Descriptor parent;
    char name[NAME_MAX + 1];
    ShareLock nameShare = take_upload_name(dirFd, path, &parent, name);
    if (!nameShare.held())
        return upload;
    Descriptor target;
    bool existed = false;
    if (naming == UploadName::MayReplace) {
        target = Descriptor(openat2_beneath(parent.get(), name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0));
        existed = target.valid();
        if (!existed && errno != ENOENT)
            return upload;
    }
    // O_EXCL: a name that anything has (a link too) is refused.
    if (!existed)
        target = Descriptor(openat2_beneath(parent.get(), name,
                                            O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0666));
    struct stat info {};
    if (!check_regular(target, &info))
        return upload;
    ShareLock targetShare = share_acquire(info.st_dev, info.st_ino, ShareMode::Exclusive);
    if (!targetShare.held())
        return upload;
    const off_t at = append ? ::lseek(target.get(), 0, SEEK_END)
                            : ::lseek(target.get(), static_cast<off_t>(offset), SEEK_SET);
    if (at < 0)
        return upload;
    upload.fd_ = std::move(target);
    upload.parent_ = std::move(parent);
    std::memcpy(upload.name_, name, sizeof name);
    upload.targetExisted_ = existed;
    upload.targetSize_ = existed ? static_cast<std::uint64_t>(info.st_size) : 0;
    upload.inPlace_ = true;
    upload.nameShare_ = std::move(nameShare);
    upload.targetShare_ = std::move(targetShare);
    return upload;
}

Upload upload_open(int dirFd, const char* path, UploadName naming)
{
    Upload upload;
    Descriptor parent;
    char name[NAME_MAX + 1];
    ShareLock nameShare = take_upload_name(dirFd, path, &parent, name);
    if (!nameShare.held())
        return upload;
    // A file to be replaced is opened for writing, as writing it in place
    // would: one that this server may not write is not replaced either. It
    // must be a regular file that nobody else here has open.
    Descriptor target(openat2_beneath(parent.get(), name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0));
    struct stat old {};
    ShareLock targetShare;
    if (target.valid()) {
        if (!check_regular(target, &old))
            return upload;
        targetShare = share_acquire(old.st_dev, old.st_ino, ShareMode::Exclusive);
        if (!targetShare.held())
            return upload;
    } else if (errno != ENOENT) {
        return upload;
    }
    const bool existed = target.valid();
    target.close();
    // Anything else of that name (a directory, a link) was refused above.
    if (existed && naming == UploadName::MustBeNew)
        return upload;

    char temporaryName[UPLOAD_TEMPORARY_NAME_SIZE];
    Descriptor fd = create_temporary(parent, existed ? 0600 : 0666, temporaryName);
    struct stat created {};
    if (!fd.valid())
        return upload;
    upload.fd_ = std::move(fd);
    upload.parent_ = std::move(parent);
    std::memcpy(upload.name_, name, sizeof name);
    std::memcpy(upload.temporaryName_, temporaryName, sizeof temporaryName);
    upload.targetExisted_ = existed;
    upload.targetSize_ = existed ? static_cast<std::uint64_t>(old.st_size) : 0;
    upload.mustBeNew_ = naming == UploadName::MustBeNew;
    // From here on a failure ends the upload, which removes a named
    // temporary file again.
    if (::fstat(upload.fd_.get(), &created) != 0) {
        upload.end();
        return upload;
    }
    upload.temporaryShare_ = share_acquire(created.st_dev, created.st_ino, ShareMode::Exclusive);
    if (!upload.temporaryShare_.held()) {
        upload.end();
        return upload;
    }
    if (existed) {
        // The replacement keeps the owner (where this process may give it),
        // the group and the permission bits of the file it replaces.
        if ((created.st_uid != old.st_uid || created.st_gid != old.st_gid) &&
            ::fchown(upload.fd_.get(), old.st_uid, old.st_gid) != 0 &&
            ::fchown(upload.fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
            // Neither may be given away here: the replacement stays this
            // process's own, with the old file's permission bits.
        }
        if (::fchmod(upload.fd_.get(), old.st_mode & KEPT_PERMISSIONS) != 0) {
            upload.end();
            return upload;
        }
    }
    upload.nameShare_ = std::move(nameShare);
    upload.targetShare_ = std::move(targetShare);
    return upload;
}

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
            struct stat info {};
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
