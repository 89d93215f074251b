// The Windows side's shared file calls (beneath_win32.h).
#include "platform/win32/beneath_win32.h"

#include "platform/win32/containment.h"
#include "platform/win32/text_win32.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform::win32 {

namespace {

constexpr std::int64_t FILETIME_PER_SECOND = 10000000;
// The 11644473600 seconds between 1601 and 1970, in ticks of 100 ns; both conversions below shift
// by it.
constexpr std::int64_t UNIX_EPOCH_IN_FILETIME = 116444736000000000LL;

// The owner and group every entry is shown with (identity_win32.cpp).
constexpr UserId ENTRY_OWNER = 1;

} // namespace

HANDLE handle_of(int fd)
{
    // Widening through intptr_t copies the sign bit upward, so a 64-bit HANDLE gets back the upper
    // half that adopt cut off.
    return fd == NO_FILE ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

Descriptor adopt(HANDLE handle)
{
    // Windows calls report failure as either value, so both give an empty Descriptor; open_parent
    // hands open_path's result straight in and then tests valid().
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return Descriptor();
    return Descriptor(static_cast<int>(reinterpret_cast<std::intptr_t>(handle)));
}

std::int64_t unix_seconds(const FILETIME& time)
{
    ULARGE_INTEGER value{};
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    // 116444736010000000 less the epoch is 10000000 ticks, so 1 second. Fractions of a second are
    // lost, and file_time cannot restore them.
    return (static_cast<std::int64_t>(value.QuadPart) - UNIX_EPOCH_IN_FILETIME) / FILETIME_PER_SECOND;
}

FILETIME file_time(std::int64_t unixSeconds)
{
    ULARGE_INTEGER value{};
    value.QuadPart = static_cast<ULONGLONG>(unixSeconds * FILETIME_PER_SECOND + UNIX_EPOCH_IN_FILETIME);
    FILETIME time{};
    time.dwLowDateTime = value.LowPart;
    time.dwHighDateTime = value.HighPart;
    return time;
}

void describe(DWORD attributes, std::uint64_t size, const FILETIME& written, DWORD links, DWORD volume,
              std::uint64_t index, FileStatus* info)
{
    *info = FileStatus{};
    // The order matters: a junction carries the directory attribute too, and testing for a
    // directory first would show it as a folder instead of a link.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        info->mode = 0120000 | 0777;
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        info->mode = 0040000 | 0755;
    else
        info->mode = 0100000 | ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644);
    info->size = static_cast<std::int64_t>(size);
    info->modified = unix_seconds(written);
    info->links = links;
    info->owner = ENTRY_OWNER;
    info->group = ENTRY_OWNER;
    info->device = volume;
    info->number = index;
}

bool describe_handle(HANDLE handle, FileStatus* info, BY_HANDLE_FILE_INFORMATION* facts)
{
    BY_HANDLE_FILE_INFORMATION read{};
    if (!::GetFileInformationByHandle(handle, &read)) {
        errno_from_win32();
        return false;
    }
    // The halves are widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    const std::uint64_t size = (static_cast<std::uint64_t>(read.nFileSizeHigh) << 32) | read.nFileSizeLow;
    const std::uint64_t index = (static_cast<std::uint64_t>(read.nFileIndexHigh) << 32) | read.nFileIndexLow;
    describe(read.dwFileAttributes, size, read.ftLastWriteTime, read.nNumberOfLinks, read.dwVolumeSerialNumber,
             index, info);
    if (facts != nullptr)
        *facts = read;
    return true;
}

std::wstring final_path_of_fd(int fd)
{
    return final_path_of(handle_of(fd));
}

bool resolve(int dirFd, const char* path, std::wstring* root, std::wstring* resolved)
{
    *root = final_path_of_fd(dirFd);
    if (root->empty()) {
        errno = EBADF;
        return false;
    }
    // The short-name check runs only on a path that resolved, and starts after root's own length,
    // so a tilde in the root folder's name is not examined.
    if (!resolve_beneath(*root, path, resolved) || uses_short_name(*resolved, root->size())) {
        errno = EACCES;
        return false;
    }
    return true;
}

HANDLE open_within(const std::wstring& root, const std::wstring& resolved, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags)
{
    // Backup semantics let CreateFileW open directories as well as files. Unless flags ask
    // otherwise, reparse points are followed, which is why the check below is needed.
    HANDLE handle = ::CreateFileW(resolved.c_str(), access, share, nullptr, disposition,
                                  flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno_from_win32();
        return INVALID_HANDLE_VALUE;
    }
    // A junction does not show in resolved, only in the path of the handle it led to. A path that
    // cannot be read is empty, and final_path_within refuses it. Pipes and devices fail the type
    // test.
    if (!final_path_within(root, final_path_of(handle)) || ::GetFileType(handle) != FILE_TYPE_DISK) {
        (void)::CloseHandle(handle);
        errno = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

HANDLE open_path(int dirFd, const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    std::wstring root;
    std::wstring resolved;
    if (!resolve(dirFd, path, &root, &resolved))
        return INVALID_HANDLE_VALUE;
    return open_within(root, resolved, access, share, disposition, flags);
}

bool open_parent(int dirFd, const char* path, Descriptor* parent, std::wstring* parentPath, std::string* name)
{
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    // check_component accepts the two dot names, so they are refused here; a trailing slash leaves
    // last empty. "a/b.txt" gives parent "a" and name "b.txt"; plain "b.txt" gives parent ".".
    if (last.empty() || last == "." || last == ".." || check_component(last) != NameVerdict::Accepted) {
        errno = EACCES;
        return false;
    }
    const std::string parentName =
        slash == std::string_view::npos ? std::string(".") : std::string(whole.substr(0, slash));
    if (parentName.empty())
        return false;
    *parent = adopt(
        open_path(dirFd, parentName.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL, OPEN_EXISTING, 0));
    if (!parent->valid())
        return false;
    FileStatus info{};
    // open_path opens plain files as well, so the type must be tested before the handle serves as
    // a folder.
    if (!describe_handle(handle_of(parent->get()), &info) || !is_directory(info)) {
        errno = ENOTDIR;
        return false;
    }
    *parentPath = final_path_of_fd(parent->get());
    *name = std::string(last);
    // The path was read from the open handle, with junctions already followed. open_entry_itself
    // needs that form to compare whole paths.
    return !parentPath->empty();
}

std::wstring child_path(const std::wstring& parentPath, const std::string& name)
{
    // The conversion's result is not looked at, so name must already be valid UTF-8, as one from
    // open_parent is.
    std::wstring wide;
    (void)utf8_to_wide(name, &wide);
    std::wstring path = parentPath;
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return path + wide;
}

HANDLE open_entry_itself(const std::wstring& parentPath, const std::string& name, DWORD access)
{
    const std::wstring path = child_path(parentPath, name);
    HANDLE handle = ::CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno_from_win32();
        return handle;
    }
    const std::wstring final = final_path_of(handle);
    // The whole path must match, with case ignored: "readme.txt" may open "ReadMe.txt", but
    // "PROGRA~1" opening "Program Files" is refused.
    if (final.size() != path.size() ||
        ::CompareStringOrdinal(final.data(), static_cast<int>(final.size()), path.data(),
                               static_cast<int>(path.size()), TRUE) != CSTR_EQUAL) {
        (void)::CloseHandle(handle);
        errno = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

ShareLock share_name_now(const Descriptor& parent, const std::string& name)
{
    BY_HANDLE_FILE_INFORMATION folder{};
    if (!::GetFileInformationByHandle(handle_of(parent.get()), &folder))
        return ShareLock();
    // Volume and index name the folder itself, so different paths to it meet at the same share,
    // and the folded name joins "A.txt" with "a.txt".
    const std::uint64_t index = (static_cast<std::uint64_t>(folder.nFileIndexHigh) << 32) | folder.nFileIndexLow;
    return share_acquire_name(folder.dwVolumeSerialNumber, index, folded_name(name).c_str(), ShareMode::Exclusive);
}

HANDLE find_first_entry(std::wstring folderPath, WIN32_FIND_DATAW* found)
{
    if (folderPath.back() != L'\\')
        folderPath += L'\\';
    folderPath += L'*';
    return ::FindFirstFileExW(folderPath.c_str(), FindExInfoBasic, found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
}

bool delete_by_handle(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
        errno_from_win32();
        return false;
    }
    return true;
}

bool rename_by_handle(HANDLE handle, const std::wstring& target, bool replace)
{
    // FILE_RENAME_INFO already holds one character of the name, so the zeroed buffer keeps a
    // closing null after target. FileNameLength and the copy count bytes: 20 characters are 40.
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(bytes))) {
        errno_from_win32();
        return false;
    }
    return true;
}

std::ptrdiff_t read_at(HANDLE handle, void* buffer, std::size_t length, std::uint64_t offset)
{
    OVERLAPPED at{};
    // The offset travels with the read, so no seek comes first; 0x100000005 splits into Offset 5
    // and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    // ReadFile counts in 32 bits, so one call asks for 1 GiB at most. A caller wanting more must
    // go on from the count returned.
    const DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (!::ReadFile(handle, buffer, want, &read, &at)) {
        // With an explicit offset, a read past the end fails with this code instead of giving 0
        // bytes; here it is the normal end.
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno_from_win32();
        return -1;
    }
    return static_cast<std::ptrdiff_t>(read);
}

} // namespace platform::win32
