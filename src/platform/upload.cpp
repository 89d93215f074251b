// Uploads beneath a directory descriptor on Linux: written into an
// O_TMPFILE file (or a hidden one) that linkat and renameat put in place,
// the target found by following links one at a time (readlinkat).
#include "platform/upload.h"

#include "platform/beneath.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Links met in the last component of an upload's name before it is given up,
// as the kernel gives up a lookup (ELOOP).
constexpr int LINK_HOPS = 40;

// Hidden names tried for one temporary file before the upload is given up.
constexpr int NAME_ATTEMPTS = 16;

// The permission bits an upload keeps from the file it replaces; the set-id
// and sticky bits are not carried over to contents that a client chose.
constexpr mode_t KEPT_PERMISSIONS = 0777;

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
        FileStatus info {};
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

} // namespace

bool last_write_lacked_space()
{
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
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
            FileStatus info {};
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
        FileStatus made {};
        FileStatus named {};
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
    FileStatus folder {};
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
    FileStatus info {};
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
    FileStatus old {};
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
    FileStatus created {};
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

} // namespace platform
