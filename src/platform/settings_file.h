// The calls that editing the settings file in place needs (the account
// commands, src/app/accounts_command.cpp): the file found through links,
// locked against a second editor, read, and replaced in one step by a new
// file beside it that has the old one's permissions and owner and has
// reached the disk. Paths are the operator's own (absolute, or relative to
// the working directory), in UTF-8.
#pragma once

#include "platform/file.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace platform {

// The absolute path of path with every link followed; false (errno says
// why) when it cannot be resolved.
[[nodiscard]] bool resolve_path(const std::string& path, std::string* resolved);

// Opens path for reading only; invalid (errno) when it cannot be opened.
[[nodiscard]] Descriptor open_for_reading(const char* path);

enum class LockResult {
    Locked, // this process holds it now
    Busy,   // another holds it
    Failed, // the lock could not be asked for (errno says why)
};
// Locks the whole open file for this process alone, without waiting: a lock
// that editors ask for of each other, held until the descriptor is closed
// (on Linux) or the process ends (on Windows, where the lock is a named
// mutex of the file's identity, so that the file itself can be given up
// before it is replaced).
[[nodiscard]] LockResult lock_whole_file_now(int fd);

// True when path still names the very file that fd has open (nothing has
// replaced it meanwhile); the open file's status goes to *info.
[[nodiscard]] bool still_named(int fd, const char* path, struct stat* info);

// One read into buffer: the count, 0 at the end, -1 (errno) on failure.
[[nodiscard]] long long read_some(int fd, void* buffer, std::size_t capacity);

// A new file in folder under a hidden name made from name and a random
// tail, open for writing by this process only; its path goes to *path.
[[nodiscard]] Descriptor create_hidden_file(const std::string& folder, const std::string& name, std::string* path);

// Gives the open file the permission bits of old (false, errno, when refused).
[[nodiscard]] bool take_permissions_of(int fd, const struct stat& old);
// Gives the open file the owner and group of old where they differ (false,
// errno, when refused).
[[nodiscard]] bool take_owner_of(int fd, const struct stat& old);

// Writes what the file holds through to the disk.
[[nodiscard]] bool sync_to_disk(int fd);
// Writes the folder's entries (a rename in it) through to the disk; a
// failure changes nothing the caller can mend.
void sync_folder_failok(const std::string& folder);

// Puts the file from in the place of to, in one step. held is the caller's
// open descriptor of to: where the system cannot replace a file that is open
// (Windows, where a rename with POSIX semantics is not to be had) it is
// closed first; the lock of the edit stays.
[[nodiscard]] bool replace_file(const std::string& from, const std::string& to, Descriptor* held);
void remove_file_failok(const std::string& path);

// Whether this process may write the file, and make files in the folder.
[[nodiscard]] bool may_write_file(const std::string& path);
[[nodiscard]] bool may_write_folder(const std::string& folder);

} // namespace platform
