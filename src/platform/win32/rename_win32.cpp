// Renames beneath a directory handle on Windows (beneath_win32.h says how
// names resolve): the entry itself opened for DELETE, which a transfer's open
// of it refuses, and renamed by that handle, under the shares of both names.
#include "platform/rename.h"

#include "platform/win32/beneath_win32.h"

#include <cerrno>
#include <string>

namespace platform {

using namespace win32;

bool rename_beneath(int dirFd, const char* from, const char* to)
{
    Descriptor fromParent;
    Descriptor toParent;
    std::wstring fromParentPath;
    std::wstring toParentPath;
    std::string fromName;
    std::string toName;
    if (!open_parent(dirFd, from, &fromParent, &fromParentPath, &fromName) ||
        !open_parent(dirFd, to, &toParent, &toParentPath, &toName))
        return false;
    ShareLock fromNameShare = share_name_now(fromParent, fromName);
    ShareLock toNameShare = share_name_now(toParent, toName);
    if (!fromNameShare.held() || !toNameShare.held())
        return false;
    HANDLE source = open_entry_itself(fromParentPath, fromName, DELETE | FILE_READ_ATTRIBUTES);
    if (source == INVALID_HANDLE_VALUE)
        return false;
    const Descriptor sourceEntry = adopt(source);
    const std::wstring target = child_path(toParentPath, toName);
    HANDLE existing = ::CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION sourceFacts{};
        BY_HANDLE_FILE_INFORMATION targetFacts{};
        const bool looked = ::GetFileInformationByHandle(existing, &targetFacts) &&
                            ::GetFileInformationByHandle(source, &sourceFacts);
        (void)::CloseHandle(existing);
        const bool same = looked && sourceFacts.dwVolumeSerialNumber == targetFacts.dwVolumeSerialNumber &&
                          sourceFacts.nFileIndexHigh == targetFacts.nFileIndexHigh &&
                          sourceFacts.nFileIndexLow == targetFacts.nFileIndexLow;
        // A directory is not replaced, nor a file by itself under another
        // spelling of its name.
        if (!looked || same ||
            ((targetFacts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             (targetFacts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
            errno = EEXIST;
            return false;
        }
    }
    return rename_by_handle(source, target, true);
}

} // namespace platform
