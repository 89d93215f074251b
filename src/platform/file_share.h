// Share modes for files opened by this process, in the manner of the classic
// share flags: a file opened for reading lets others read it too, a file
// opened for writing shares with nobody, and an open that would break either
// rule is refused. The table is kept per process and keyed by device and
// inode, so it separates the server's own threads, which POSIX record locks
// (owned by the whole process) cannot. It says nothing to other programs.
#pragma once

#include <sys/types.h>

namespace platform {

enum class ShareMode {
    Read,      // reading; others may read at the same time, nobody may write
    Exclusive, // writing or deleting; shared with nobody
};

// Holds one share of one file and gives it up when it goes out of scope.
class ShareLock {
public:
    ShareLock() = default;
    ShareLock(ShareLock&& other) noexcept;
    ShareLock& operator=(ShareLock&& other) noexcept;
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;
    ~ShareLock() { release(); }

    [[nodiscard]] bool held() const { return held_; }
    void release();

private:
    friend ShareLock share_acquire(dev_t device, ino_t inode, ShareMode mode);
    dev_t device_ = 0;
    ino_t inode_ = 0;
    ShareMode mode_ = ShareMode::Read;
    bool held_ = false;
};

// Takes a share of the file (device, inode) in the given mode. The lock is
// not held when another open of the file in this process conflicts with it
// (a writer against anyone, a reader against a writer), or when the table is
// full.
[[nodiscard]] ShareLock share_acquire(dev_t device, ino_t inode, ShareMode mode);

} // namespace platform
