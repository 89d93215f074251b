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
// modes, which other programs see too; there the table keeps only the names
// (which may not exist yet) that are being written, deleted or renamed,
// keyed by the folder's volume serial number and file index and the name as
// Windows compares it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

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
    friend ShareLock share_take(std::uint64_t device, std::uint64_t inode, const char* name, ShareMode mode);
    int entry_ = -1; // index into the table while held
    ShareMode mode_ = ShareMode::Read;
};

// The most shares one holder takes at once: a rename holds four (both names,
// the file it moves and the one it replaces), an upload three (the name, the
// file it replaces and its own temporary file).
inline constexpr std::size_t SHARES_PER_HOLDER = 4;

// Sets the most entries the table may hold at once (SHARES_PER_HOLDER for
// each of its holders); until it is called, 64. Entries are made as they are
// first needed, never all at once. Called before any share is taken.
void share_table_limit(std::size_t entries);

// Takes a share of the file (device, inode) in the given mode. The lock is
// not held when another open of the file in this process conflicts with it
// (a writer against anyone, a reader against a writer), or when the table
// holds its limit (or no memory is left for more entries).
[[nodiscard]] ShareLock share_acquire(std::uint64_t device, std::uint64_t inode, ShareMode mode);
// Takes a share of the entry name (one component, no slash) of the directory
// (device, inode), whether or not an entry of that name exists; the same
// rules. False for an empty name or one longer than a component can be.
[[nodiscard]] ShareLock share_acquire_name(std::uint64_t directoryDevice, std::uint64_t directoryInode,
                                           const char* name, ShareMode mode);

} // namespace platform
