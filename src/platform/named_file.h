// Files named by a path of the machine, outside any session's root: the
// settings file (read, checked, locked and replaced by the account
// commands), the folders and files the settings name, and the transfer log,
// which lines are appended to. A call that fails leaves errno saying why,
// for the caller's message (std::strerror).
#pragma once

#include "platform/descriptor.h"
#include "platform/file_status.h"

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The absolute path with every link and every "." and ".." resolved; nothing
// when it does not exist or cannot be reached.
[[nodiscard]] std::optional<std::string> resolved_path(const std::string& path);
// The status of what path names (a link is followed); false when it cannot
// be reached.
[[nodiscard]] bool path_status(const std::string& path, FileStatus* status);
// The status of an open file.
[[nodiscard]] bool open_file_status(const Descriptor& file, FileStatus* status);
// True when both statuses are of the same file.
[[nodiscard]] bool same_file(const FileStatus& a, const FileStatus& b);

// Whether this process may read the file at path, write it, and make and
// remove entries in the folder at path.
[[nodiscard]] bool may_read(const std::string& path);
[[nodiscard]] bool may_write(const std::string& path);
[[nodiscard]] bool may_change_folder(const std::string& path);

// Opens the file at path for reading (never as a controlling terminal).
[[nodiscard]] Descriptor open_for_reading(const std::string& path);
// Everything from the file's position to its end, appended to *text; false
// when a read fails.
[[nodiscard]] bool read_to_end(const Descriptor& file, std::string* text);

enum class LockResult {
    Locked, // this process holds the file's exclusive lock until the descriptor closes
    Busy,   // another holds a lock on it right now
    Failed, // the file cannot be locked
};
// Takes the exclusive advisory lock of the open file (flock), without
// waiting for another holder. On Windows the lock is a named one of the
// file's identity (its volume and file index), which the process holds until
// it ends, so that replace_held_file may close the file and keep the lock.
[[nodiscard]] LockResult lock_exclusive_now(const Descriptor& file);

// Creates a new file that no other holds, at *path with its last six
// characters ("XXXXXX") replaced to make the name unique, which *path then
// holds; open for writing, with the owner's read and write permission only.
[[nodiscard]] Descriptor create_unique_file(std::string* path);
// Gives the open file like's permission bits (the set-id and sticky bits
// too), and like's owner and group where they differ from its own.
[[nodiscard]] bool set_permissions_like(const Descriptor& file, const FileStatus& like);
[[nodiscard]] bool set_owner_like(const Descriptor& file, const FileStatus& like);
// Writes all of data to the file, waiting as long as it takes; false when
// the file system refuses.
[[nodiscard]] bool write_all(const Descriptor& file, const void* data, std::size_t length);
// What has been written reaches the disk before this returns.
[[nodiscard]] bool sync_file(const Descriptor& file);
// The folder at path reaches the disk, with the renames made in it;
// nothing is said of a folder that cannot be opened.
void sync_folder(const std::string& path);
// Renames from to to, replacing a file that to names, in one step.
[[nodiscard]] bool rename_path(const std::string& from, const std::string& to);
// Renames from over to, which held has open and locked (lock_exclusive_now),
// in one step. Where the system cannot replace a file that is open (Windows
// on a file system without renames of POSIX semantics, and Wine) held is
// closed first, the lock staying; elsewhere held is left as it is.
[[nodiscard]] bool replace_held_file(const std::string& from, const std::string& to, Descriptor* held);
// Removes the file at path; a failure has nothing to report.
void remove_path_failok(const std::string& path);

// Opens the file at path for appending lines to (mode 0640 when it is
// made), without waiting: a FIFO is opened without waiting for a reader
// (there must be one already), and the file stays non-blocking, so that a
// write to a FIFO, pipe or terminal whose reader has stopped returns at once
// and the caller chooses how long to wait (Event::wait_until_or_writable).
[[nodiscard]] Descriptor open_for_appending(const std::string& path);
enum class WriteResult {
    Written, // *written > 0 bytes went in
    Full,    // nothing goes in now: wait until the file can take more
    Failed,  // the file refuses (errno says why: EIO when a write took nothing)
};
// One write of as much of data as the file takes now.
[[nodiscard]] WriteResult write_now(const Descriptor& file, const void* data, std::size_t length,
                                    std::size_t* written);

} // namespace platform
