// Files beneath one open directory, the root of a session. Every name is
// resolved by the kernel relative to that directory's descriptor (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): an absolute name, a "..",
// or a symbolic link that would lead out of it is refused, while a link
// that stays inside is followed. Names are relative, "/"-separated, and "."
// names the directory itself. Operations on a name (delete here, and those
// of directory.h, rename.h and upload.h) open its parent that way and act
// on the last component relative to it, so a link in the last component is
// never followed out.
#pragma once

#include "platform/descriptor.h"
#include "platform/file_share.h"
#include "platform/file_status.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// Opens the directory path (absolute, or relative to the working directory)
// as a path-only descriptor (O_PATH | O_DIRECTORY, close-on-exec): the
// directory that the calls below resolve beneath. Invalid when it cannot be
// opened or is not a directory; errno then says why.
[[nodiscard]] Descriptor open_directory(const char* path);

// True when path names an existing entry (file, directory or anything else)
// beneath dirFd.
[[nodiscard]] bool path_exists_beneath(int dirFd, const char* path);

// The status of the entry path beneath dirFd (a link inside dirFd is
// followed); false when it cannot be reached there.
[[nodiscard]] bool stat_beneath(int dirFd, const char* path, FileStatus* info);
// What a listing shows of the entry path beneath dirFd: the status of what a
// symbolic link points to when that stays beneath dirFd, and of the link
// itself when it leads out or nowhere, so that nothing outside is ever
// described. False when there is no such entry or the name is refused.
[[nodiscard]] bool entry_facts_beneath(int dirFd, const char* path, FileStatus* info);
// Sets the modification time of the entry path beneath dirFd (the access
// time is left alone); false when refused.
[[nodiscard]] bool set_modified_beneath(int dirFd, const char* path, std::int64_t utcSeconds);

// Deletes the entry path, which must not be a directory (a link is deleted
// itself, not its target). Takes an exclusive share of it and of its name
// first: a file that this process has open, or a name it is uploading to, is
// not deleted.
[[nodiscard]] bool delete_file_beneath(int dirFd, const char* path);

// An open regular file with its share of the process-wide share table.
class File {
public:
    File() = default;
    File(File&&) noexcept = default;
    File& operator=(File&&) noexcept = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // The descriptor is closed before the share is given up.
    ~File() { close(); }

    [[nodiscard]] bool valid() const { return fd_.valid(); }
    // Size in bytes, measured on the open descriptor when it was opened.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Reads up to length bytes from offset into buffer: the count read, 0
    // at the end of the file, -1 when it cannot be read. The file position
    // is not used or moved.
    [[nodiscard]] std::ptrdiff_t read_at(std::uint64_t offset, void* buffer, std::size_t length);
    // The open file itself, for a transport that has the kernel move its
    // bytes to a socket without a copy through a buffer of ours (sendfile).
    [[nodiscard]] int handle() const { return fd_.get(); }
    void close()
    {
        fd_.close();
        share_.release();
        size_ = 0;
    }

private:
    friend File file_open_read(int dirFd, const char* path);
    Descriptor fd_;
    ShareLock share_;
    std::uint64_t size_ = 0;
};

// Opens an existing regular file for reading, sharing it with other readers
// only. Invalid when it does not exist, is not a regular file (a directory,
// FIFO or device), is being written by this process, or the name is refused.
// The open never blocks, whatever the name turns out to be.
[[nodiscard]] File file_open_read(int dirFd, const char* path);

} // namespace platform
