// Directories beneath a directory handle on Windows (beneath_win32.h says
// how names resolve): CreateDirectoryW in the opened parent, each new one
// checked by its final path, and a remove by the directory's own handle.
#include "platform/directory.h"

#include "platform/file.h"
#include "platform/win32/beneath_win32.h"
#include "platform/win32/containment.h"
#include "platform/win32/text_win32.h"

#include <cerrno>
#include <string>

namespace platform {

using namespace win32;

bool directory_exists_beneath(int dirFd, const char* path)
{
    FileStatus info{};
    return stat_beneath(dirFd, path, &info) && is_directory(info);
}

bool make_directory_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    std::wstring parentPath;
    std::string name;
    if (!open_parent(dirFd, path, &parent, &parentPath, &name))
        return false;
    // An upload to the name would fail at its end.
    ShareLock nameShare = share_name_now(parent, name);
    if (!nameShare.held())
        return false;
    const std::wstring made = child_path(parentPath, name);
    if (!::CreateDirectoryW(made.c_str(), nullptr)) {
        errno_from_win32();
        return false;
    }
    // Made by its name: a folder swapped for a junction meanwhile would have
    // put it elsewhere, where it is removed again at once.
    HANDLE check = ::CreateFileW(made.c_str(), FILE_READ_ATTRIBUTES | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (check == INVALID_HANDLE_VALUE)
        return true;
    const bool inside = final_path_within(final_path_of_fd(dirFd), final_path_of(check));
    if (!inside)
        (void)delete_by_handle(check);
    (void)::CloseHandle(check);
    if (!inside)
        errno = EACCES;
    return inside;
}

bool remove_directory_beneath(int dirFd, const char* path)
{
    Descriptor parent;
    std::wstring parentPath;
    std::string name;
    if (!open_parent(dirFd, path, &parent, &parentPath, &name))
        return false;
    HANDLE itself = open_entry_itself(parentPath, name, DELETE | FILE_READ_ATTRIBUTES);
    if (itself == INVALID_HANDLE_VALUE)
        return false;
    const Descriptor entry = adopt(itself);
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(itself, &facts) || (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ENOTDIR;
        return false;
    }
    // Refused by Windows while the directory holds anything.
    return delete_by_handle(itself);
}

} // namespace platform
