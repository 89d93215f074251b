// The status of an entry as the file system reports it (FileStatus), and
// what the rest of the server reads from it: its type, its mode word, its
// links, owner, group, size, modification time and the numbers that name it
// uniquely. Only these calls look inside a status, so that a platform whose
// file system reports entries otherwise gives its own FileStatus behind the
// same calls. On Linux it is the kernel's struct stat; on Windows a record
// of this layer's own, filled from what Windows says of an entry (its
// attributes, size, times, volume and file index).
//
// The mode word keeps the traditional Unix layout on every platform: the
// type in the high bits (MODE_TYPE_MASK), then the set-user, set-group and
// sticky bits, then the owner's, the group's and the others' read, write and
// execute bits; a listing shows it as ls does.
#pragma once

#include "platform/identity.h"

#include <cstdint>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace platform {

using FileMode = std::uint32_t;
#ifdef _WIN32
struct FileStatus {
    FileMode mode = 0; // the Unix layout, below
    std::uint64_t links = 0;
    UserId owner = 0;
    GroupId group = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0; // seconds since the epoch, UTC
    std::uint64_t device = 0;  // the volume's serial number
    std::uint64_t number = 0;  // the file index on the volume
};
#else
using FileStatus = struct ::stat;
#endif

enum class FileType { Regular, Directory, Link, Fifo, Socket, CharacterDevice, BlockDevice, Other };

inline constexpr FileMode MODE_TYPE_MASK = 0170000;
inline constexpr FileMode MODE_SET_USER = 04000;
inline constexpr FileMode MODE_SET_GROUP = 02000;
inline constexpr FileMode MODE_STICKY = 01000;
inline constexpr FileMode MODE_OWNER_READ = 0400;
inline constexpr FileMode MODE_OWNER_WRITE = 0200;
inline constexpr FileMode MODE_OWNER_EXECUTE = 0100;
inline constexpr FileMode MODE_GROUP_READ = 040;
inline constexpr FileMode MODE_GROUP_WRITE = 020;
inline constexpr FileMode MODE_GROUP_EXECUTE = 010;
inline constexpr FileMode MODE_OTHERS_READ = 04;
inline constexpr FileMode MODE_OTHERS_WRITE = 02;
inline constexpr FileMode MODE_OTHERS_EXECUTE = 01;
// Every permission bit with the set-id and sticky bits: what a copy of a
// file's permissions carries.
inline constexpr FileMode MODE_PERMISSIONS = 07777;

// The type a mode word names.
[[nodiscard]] constexpr FileType file_type_of(FileMode mode)
{
    switch (mode & MODE_TYPE_MASK) {
    case 0100000: return FileType::Regular;
    case 0040000: return FileType::Directory;
    case 0120000: return FileType::Link;
    case 0010000: return FileType::Fifo;
    case 0140000: return FileType::Socket;
    case 0020000: return FileType::CharacterDevice;
    case 0060000: return FileType::BlockDevice;
    default: return FileType::Other;
    }
}

// What a status says. file_size is in bytes, signed, as the file system
// keeps it; file_modified is seconds since the epoch, UTC; file_device (the
// device or volume that holds the entry) and file_number (the entry's number
// on it) together name it uniquely while it exists.
#ifdef _WIN32
[[nodiscard]] inline FileMode file_mode(const FileStatus& status) { return status.mode; }
[[nodiscard]] inline std::uint64_t file_links(const FileStatus& status) { return status.links; }
[[nodiscard]] inline UserId file_owner(const FileStatus& status) { return status.owner; }
[[nodiscard]] inline GroupId file_group(const FileStatus& status) { return status.group; }
[[nodiscard]] inline std::int64_t file_size(const FileStatus& status) { return status.size; }
[[nodiscard]] inline std::int64_t file_modified(const FileStatus& status) { return status.modified; }
[[nodiscard]] inline std::uint64_t file_device(const FileStatus& status) { return status.device; }
[[nodiscard]] inline std::uint64_t file_number(const FileStatus& status) { return status.number; }
#else
[[nodiscard]] inline FileMode file_mode(const FileStatus& status) { return status.st_mode; }
[[nodiscard]] inline std::uint64_t file_links(const FileStatus& status) { return status.st_nlink; }
[[nodiscard]] inline UserId file_owner(const FileStatus& status) { return status.st_uid; }
[[nodiscard]] inline GroupId file_group(const FileStatus& status) { return status.st_gid; }
[[nodiscard]] inline std::int64_t file_size(const FileStatus& status) { return status.st_size; }
[[nodiscard]] inline std::int64_t file_modified(const FileStatus& status) { return status.st_mtim.tv_sec; }
[[nodiscard]] inline std::uint64_t file_device(const FileStatus& status) { return status.st_dev; }
[[nodiscard]] inline std::uint64_t file_number(const FileStatus& status) { return status.st_ino; }
#endif
[[nodiscard]] inline FileType file_type(const FileStatus& status) { return file_type_of(file_mode(status)); }
[[nodiscard]] inline bool is_directory(const FileStatus& status) { return file_type(status) == FileType::Directory; }
[[nodiscard]] inline bool is_regular_file(const FileStatus& status) { return file_type(status) == FileType::Regular; }

} // namespace platform
