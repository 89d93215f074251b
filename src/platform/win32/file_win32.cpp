// Files beneath a directory handle on Windows (beneath_win32.h says how
// names resolve). Files are opened with the system's own share modes: a
// reader lets others read, a writer shares with nobody, and an open that
// would break either is refused by Windows itself, for other programs too.
// Only the names that are being written, deleted or renamed (which may not
// exist yet) are kept in the process's share table.
#include "platform/file.h"

#include "platform/win32/beneath_win32.h"
#include "platform/win32/text_win32.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace platform {

using namespace win32;

Descriptor open_directory(const char* path)
{
    std::wstring wide;
    if (path == nullptr || !utf8_to_wide(path, &wide) || wide.empty()) {
        errno = ENOENT;
        return Descriptor();
    }
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno_from_win32();
        return Descriptor();
    }
    FileStatus info{};
    if (!describe_handle(handle, &info) || !is_directory(info)) {
        (void)::CloseHandle(handle);
        errno = ENOTDIR;
        return Descriptor();
    }
    return adopt(handle);
}

bool stat_beneath(int dirFd, const char* path, FileStatus* info)
{
    const Descriptor fd = adopt(open_path(dirFd, path, FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING, 0));
    return fd.valid() && describe_handle(handle_of(fd.get()), info);
}

bool path_exists_beneath(int dirFd, const char* path)
{
    FileStatus info{};
    return stat_beneath(dirFd, path, &info);
}

bool entry_facts_beneath(int dirFd, const char* path, FileStatus* info)
{
    if (std::strcmp(path, ".") == 0)
        return stat_beneath(dirFd, path, info);
    Descriptor parent;
    std::wstring parentPath;
    std::string name;
    if (!open_parent(dirFd, path, &parent, &parentPath, &name))
        return false;
    HANDLE itself = open_entry_itself(parentPath, name, FILE_READ_ATTRIBUTES);
    if (itself == INVALID_HANDLE_VALUE)
        return false;
    const Descriptor entry = adopt(itself);
    if (!describe_handle(itself, info))
        return false;
    if (file_type(*info) != FileType::Link)
        return true;
    // A link: its target's status when the target stays beneath dirFd.
    FileStatus followed{};
    if (stat_beneath(dirFd, path, &followed))
        *info = followed;
    return true;
}

bool set_modified_beneath(int dirFd, const char* path, std::int64_t utcSeconds)
{
    const Descriptor fd = adopt(open_path(dirFd, path, FILE_WRITE_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING, 0));
    if (!fd.valid())
        return false;
    const FILETIME written = file_time(utcSeconds);
    return ::SetFileTime(handle_of(fd.get()), nullptr, nullptr, &written) != 0;
}

bool delete_file_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    std::wstring parentPath;
    std::string name;
    if (!open_parent(dirFd, path, &parent, &parentPath, &name))
        return false;
    ShareLock nameShare = share_name_now(parent, name);
    if (!nameShare.held())
        return false;
    // Opening it for DELETE is refused while anyone reads or writes it
    // without sharing that, this process's transfers among them.
    HANDLE itself = open_entry_itself(parentPath, name, DELETE | FILE_READ_ATTRIBUTES);
    if (itself == INVALID_HANDLE_VALUE)
        return false;
    const Descriptor entry = adopt(itself);
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(itself, &facts) ||
        ((facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
        errno = EISDIR;
        return false;
    }
    return delete_by_handle(itself);
}

std::ptrdiff_t File::read_at(std::uint64_t offset, void* buffer, std::size_t length)
{
    return win32::read_at(handle_of(fd_.get()), buffer, length, offset);
}

File file_open_read(int dirFd, const char* path)
{
    File file;
    HANDLE handle = open_path(dirFd, path, GENERIC_READ | FILE_READ_ATTRIBUTES, SHARE_READERS, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE)
        return file;
    Descriptor fd = adopt(handle);
    FileStatus info{};
    if (!fd.valid() || !describe_handle(handle, &info) || !is_regular_file(info))
        return file;
    file.fd_ = std::move(fd);
    file.size_ = static_cast<std::uint64_t>(file_size(info));
    return file;
}

} // namespace platform
