// Share modes for files opened by this process, in the manner of the classic
// share flags: a file opened for reading lets others read it too, a file
// opened for writing shares with nobody, and an open that would break either
// rule is refused. The table is kept per process and keyed by device and
// inode, or, for a name that is being written and may not exist yet, by its
// directory's device and inode and the name; so it separates the server's own
// threads, which POSIX record locks (owned by the whole process) cannot. It
// says nothing to other programs.
//
// On Windows the files themselves are opened with the system's own share
// modes, which other programs see too; the table there keeps only the names
// being uploaded (which may not exist yet), keyed by the folder's volume
// and file index and the name as Windows compares it.
#pragma once

#include <cstdint>
#include <sys/types.h>
#ifdef _WIN32
#include "platform/win32/posix_names.h"
#endif

namespace platform {

#ifdef _WIN32
// A volume's serial number, and a file's index on its volume.
using ShareDevice = std::uint64_t;
using ShareInode = std::uint64_t;
#else
using ShareDevice = dev_t;
using ShareInode = ino_t;
#endif

enum class ShareMode {
    Read,      // reading; others may read at the same time, nobody may write
    Exclusive, // writing or deleting; shared with nobody
};

// Holds one share of one file or name and gives it up when it goes out of
// scope.
class ShareLock {
public:
    ShareLock() = default;
    ShareLock(ShareLock&& other) noexcept;
    ShareLock& operator=(ShareLock&& other) noexcept;
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;
    ~ShareLock() { release(); }

    [[nodiscard]] bool held() const { return entry_ >= 0; }
    void release();

private:
    friend ShareLock share_take(ShareDevice device, ShareInode inode, const char* name, ShareMode mode);
    int entry_ = -1; // index into the table while held
    ShareMode mode_ = ShareMode::Read;
};

// Takes a share of the file (device, inode) in the given mode. The lock is
// not held when another open of the file in this process conflicts with it
// (a writer against anyone, a reader against a writer), or when the table is
// full.
[[nodiscard]] ShareLock share_acquire(ShareDevice device, ShareInode inode, ShareMode mode);
// Takes a share of the entry name (one component, no slash) of the directory
// (device, inode), whether or not an entry of that name exists; the same
// rules. False for an empty name or one longer than a component can be.
[[nodiscard]] ShareLock share_acquire_name(ShareDevice directoryDevice, ShareInode directoryInode, const char* name,
                                           ShareMode mode);

} // namespace platform
