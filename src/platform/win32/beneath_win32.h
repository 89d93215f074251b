// What the file calls of the Windows side share, and nothing outside the
// layer uses: a Descriptor over a Windows handle, names resolved beneath the
// root by the rules of containment.h and each opened handle checked by its
// own final path, an entry's status from what Windows says of it, the share
// of a name for the moment of an operation on it, and deletes and renames by
// handle.
//
// A Descriptor holds the handle itself: Windows keeps only the low 32 bits
// of a handle significant (so that 32-bit and 64-bit programs can share
// them), and INVALID_HANDLE_VALUE is -1, NO_FILE. So the core keeps one kind
// of number on both sides, and no table of the C runtime's limits how many
// files the sessions hold at once. Every name is resolved
// beneath the final path of the directory's handle and opened with
// CreateFileW (UTF-16 at the API); the handle is kept only when its own final
// path still lies beneath that directory, so a junction or symbolic link
// inside the root is followed only while it stays inside. Operations on an
// entry itself (delete, rename, remove) open it without following a reparse
// point and act on that handle (SetFileInformationByHandle), so the entry
// checked is the entry changed.
#pragma once

#include "platform/descriptor.h"
#include "platform/file_share.h"
#include "platform/file_status.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::win32 {

// Share modes: readers share with readers; a handle held only to look at an
// entry, or to delete or rename it, shares with everyone, so that the
// request for DELETE is what a reader without FILE_SHARE_DELETE refuses.
inline constexpr DWORD SHARE_READERS = FILE_SHARE_READ;
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The handle a descriptor holds; INVALID_HANDLE_VALUE for none.
[[nodiscard]] HANDLE handle_of(int fd);
// A descriptor that owns handle from now on.
[[nodiscard]] Descriptor adopt(HANDLE handle);

// Windows file times (100 ns since 1601) and Unix seconds.
[[nodiscard]] std::int64_t unix_seconds(const FILETIME& time);
[[nodiscard]] FILETIME file_time(std::int64_t unixSeconds);

// An entry as a FileStatus: its type from its attributes (a reparse point
// not followed is a link), its permission bits from the read-only attribute,
// the owner the server's own account (identity_win32.cpp).
void describe(DWORD attributes, std::uint64_t size, const FILETIME& written, DWORD links, DWORD volume,
              std::uint64_t index, FileStatus* info);
// The same for an open handle; false (errno) when Windows says nothing.
[[nodiscard]] bool describe_handle(HANDLE handle, FileStatus* info, BY_HANDLE_FILE_INFORMATION* facts = nullptr);

// The final path of the directory or file a descriptor holds; empty when it
// cannot be read.
[[nodiscard]] std::wstring final_path_of_fd(int fd);
// Where path beneath dirFd lies: the directory's final path and the resolved
// path. False (errno EACCES) when a rule of containment refuses the name.
[[nodiscard]] bool resolve(int dirFd, const char* path, std::wstring* root, std::wstring* resolved);
// Opens a resolved path and keeps the handle only when its final path lies
// beneath root and it is a file or directory of a disk.
[[nodiscard]] HANDLE open_within(const std::wstring& root, const std::wstring& resolved, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags);
// The same, for a path beneath dirFd.
[[nodiscard]] HANDLE open_path(int dirFd, const char* path, DWORD access, DWORD share, DWORD disposition,
                               DWORD flags);

// Splits path into its parent (opened beneath dirFd) and its last component,
// which must be a name of its own (not "." or "..") that the rules accept.
// *parentPath is the parent's final path.
[[nodiscard]] bool open_parent(int dirFd, const char* path, Descriptor* parent, std::wstring* parentPath,
                               std::string* name);
// The full path of the entry name in the folder parentPath.
[[nodiscard]] std::wstring child_path(const std::wstring& parentPath, const std::string& name);
// Opens the entry name of the folder parentPath itself, a reparse point not
// followed (the link, not its target). The handle is kept only when its final
// path is that very entry: a link that the file system follows whatever is
// asked (a Unix symbolic link under Wine) gives the handle of its target,
// which is never the entry to delete, rename or describe.
[[nodiscard]] HANDLE open_entry_itself(const std::wstring& parentPath, const std::string& name, DWORD access);

// Takes an exclusive share of the entry name of the folder parent, as
// Windows compares names, for the moment of an operation on it.
[[nodiscard]] ShareLock share_name_now(const Descriptor& parent, const std::string& name);

// Starts the search of every entry of the folder whose final path is
// folderPath (not empty): FindFirstFileExW with basic facts and large
// fetches. INVALID_HANDLE_VALUE when it cannot start (GetLastError says why;
// ERROR_FILE_NOT_FOUND for a folder with no entries at all).
[[nodiscard]] HANDLE find_first_entry(std::wstring folderPath, WIN32_FIND_DATAW* found);

// Deletes what handle holds (opened with DELETE access) once it is closed.
[[nodiscard]] bool delete_by_handle(HANDLE handle);
// Renames what handle holds (opened with DELETE access) to target, a full
// path, replacing a file there when asked.
[[nodiscard]] bool rename_by_handle(HANDLE handle, const std::wstring& target, bool replace);

// Reads up to length bytes at offset without moving the file position: the
// count, 0 at the end, -1 on failure.
[[nodiscard]] std::ptrdiff_t read_at(HANDLE handle, void* buffer, std::size_t length, std::uint64_t offset);

} // namespace platform::win32
