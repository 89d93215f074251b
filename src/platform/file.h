// Files and directories beneath one open directory. Every name is resolved
// by the kernel relative to that directory's descriptor (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): an absolute name, a "..", or a
// symbolic link that would lead out of it is refused, while a link that
// stays inside is followed. Names are relative, "/"-separated, and "." names
// the directory itself. Operations on a name (create, remove, delete) open
// its parent that way and act on the last component relative to it, so a
// link in the last component is never followed out.
#pragma once

#include "platform/file_share.h"
#include "platform/socket.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

inline constexpr int NO_FILE = -1;

// Owns one descriptor (file, directory or path-only) and closes it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ != NO_FILE; }
    [[nodiscard]] int release();
    void close();

private:
    int fd_ = NO_FILE;
};

// Opens path beneath the directory dirFd with open(2) flags (O_CLOEXEC is
// always added) and, with O_CREAT, the mode. Invalid when the name cannot be
// opened or would resolve outside dirFd.
[[nodiscard]] Descriptor open_beneath(int dirFd, const char* path, int flags, mode_t mode = 0);

// Opens the directory at an absolute path as a path-only descriptor, the
// base for every name beneath it. Invalid when it is not a directory or
// cannot be reached.
[[nodiscard]] Descriptor open_directory(const char* path);

// True when path names an existing entry (file, directory or anything else)
// beneath dirFd.
[[nodiscard]] bool path_exists_beneath(int dirFd, const char* path);

// Creates the directory path (mode 0777 less the umask); false when it
// exists, its parent does not, or the name is refused.
[[nodiscard]] bool make_directory_beneath(int dirFd, const char* path);
// Removes the empty directory path; a link to a directory is not followed.
[[nodiscard]] bool remove_directory_beneath(int dirFd, const char* path);
// Deletes the entry path, which must not be a directory (a link is deleted
// itself, not its target). Takes an exclusive share of it first: a file that
// this process has open is not deleted.
[[nodiscard]] bool delete_file_beneath(int dirFd, const char* path);

// How a send of file bytes to a socket ended.
enum class FileSend {
    Sent,             // every byte asked for went to the connection
    ConnectionFailed, // the connection broke (reset, closed, shut down)
    FileFailed,       // the file could not be read
    FileEnded,        // the file ended before the range did (it has shrunk)
    TimedOut,         // the connection took nothing for the stall limit
};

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
    // Writes all of data; false when the file system refuses (a full disk).
    [[nodiscard]] bool write_all(const void* data, std::size_t length);
    // Sends length bytes from offset straight from the file to the socket
    // (sendfile(2): no copy through a buffer of ours), following a partial
    // send with the rest. A non-blocking socket that is full re-arms its
    // write notification and is waited for until it can take more, at most
    // stallMs at a time, and only while watchFd's peer has not hung up. The
    // file position is not used or moved. Relies on SIGPIPE being ignored.
    [[nodiscard]] FileSend send_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs,
                                   SocketHandle watchFd = NO_SOCKET);
    void close();

private:
    friend File file_open_read(int dirFd, const char* path);
    friend File file_create_write(int dirFd, const char* path);
    Descriptor fd_;
    ShareLock share_;
    std::uint64_t size_ = 0;
};

// Opens an existing regular file for reading, sharing it with other readers
// only. Invalid when it does not exist, is not a regular file (a directory,
// FIFO or device), is being written by this process, or the name is refused.
// The open never blocks, whatever the name turns out to be.
[[nodiscard]] File file_open_read(int dirFd, const char* path);
// Creates or replaces a regular file for reading and writing, shared with
// nobody. An existing file is emptied only once its exclusive share is held,
// so a file that this process has open keeps its contents. Invalid on the
// same grounds as file_open_read.
[[nodiscard]] File file_create_write(int dirFd, const char* path);

// The entries of one directory, read at once and handed out in byte order of
// their names, "." and ".." included.
class DirectorySearch {
public:
    struct Entry {
        std::string name;
        bool isDirectory; // a directory itself; a link to one is not
    };

    // Reads the directory path beneath dirFd; empty when it cannot be read.
    DirectorySearch(int dirFd, const char* path);
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;

    // The next entry, or nullptr after the last.
    [[nodiscard]] const Entry* next();

private:
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

} // namespace platform
