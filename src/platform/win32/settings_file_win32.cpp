// Editing the settings file on Windows: the final path for links, a
// byte-range lock of the whole file (LockFileEx, without waiting), the file
// index against the name's, a new file beside it moved over the old one in
// one step (MoveFileExW, written through). The new file takes the folder's
// inherited permissions, as every file made there does: Windows has no
// permission bits to carry over beyond the read-only attribute, which a
// settings file that may be edited does not have.
#include "platform/settings_file.h"

#include "platform/win32/text_win32.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <cstring>
#include <vector>

namespace platform {

namespace {

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

Descriptor adopt(HANDLE handle)
{
    if (handle == INVALID_HANDLE_VALUE)
        return Descriptor();
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), 0x8000 /* _O_BINARY */);
    if (fd < 0) {
        (void)::CloseHandle(handle);
        errno = EMFILE;
        return Descriptor();
    }
    return Descriptor(fd);
}

bool wide_of(const std::string& path, std::wstring* wide)
{
    if (!win32::utf8_to_wide(path, wide) || wide->empty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return ::GetFileInformationByHandle(a, &first) && ::GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

} // namespace

bool resolve_path(const std::string& path, std::string* resolved)
{
    std::wstring wide;
    if (!wide_of(path, &wide))
        return false;
    HANDLE handle = ::CreateFileW(wide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        win32::errno_from_win32();
        return false;
    }
    std::wstring final(1024, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    (void)::CloseHandle(handle);
    if (length == 0 || length >= final.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    final.resize(length);
    // "\\?\C:\dir\file" as "C:/dir/file", "\\?\UNC\server\share" as "//server/share".
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0)
        final = L"\\\\" + final.substr(8);
    else if (final.rfind(L"\\\\?\\", 0) == 0)
        final = final.substr(4);
    for (wchar_t& c : final) {
        if (c == L'\\')
            c = L'/';
    }
    *resolved = win32::wide_to_utf8(final);
    return true;
}

Descriptor open_for_reading(const char* path)
{
    std::wstring wide;
    if (!wide_of(path, &wide))
        return Descriptor();
    // Shared for deleting too, so that the new file can be moved over it
    // while it is held.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        win32::errno_from_win32();
    return adopt(handle);
}

LockResult lock_whole_file_now(int fd)
{
    // A mutex named after the file's identity (its volume and index), as
    // flock(2) locks the file and not its name; kept until the process
    // ends (an edit is the last thing the account commands do).
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(handle_of(fd), &facts)) {
        win32::errno_from_win32();
        return LockResult::Failed;
    }
    wchar_t name[96];
    std::swprintf(name, std::size(name), L"Local\\KavluneFtpdSettings-%08lx-%08lx%08lx", facts.dwVolumeSerialNumber,
                  facts.nFileIndexHigh, facts.nFileIndexLow);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        win32::errno_from_win32();
        return LockResult::Failed;
    }
    const DWORD outcome = ::WaitForSingleObject(mutex, 0);
    if (outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED)
        return LockResult::Locked; // the handle stays open with the lock
    (void)::CloseHandle(mutex);
    return LockResult::Busy;
}

bool still_named(int fd, const char* path, struct stat* info)
{
    std::wstring wide;
    if (::fstat(fd, info) != 0 || !wide_of(path, &wide))
        return false;
    HANDLE named = ::CreateFileW(wide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_file(named, handle_of(fd));
    (void)::CloseHandle(named);
    return same;
}

long long read_some(int fd, void* buffer, std::size_t capacity)
{
    DWORD read = 0;
    const DWORD want = capacity > 0x40000000u ? 0x40000000u : static_cast<DWORD>(capacity);
    if (!::ReadFile(handle_of(fd), buffer, want, &read, nullptr)) {
        win32::errno_from_win32();
        return -1;
    }
    return read;
}

Descriptor create_hidden_file(const std::string& folder, const std::string& name, std::string* path)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        char tail[48];
        std::snprintf(tail, sizeof tail, ".%lu.%llu.%u", ::GetCurrentProcessId(),
                      static_cast<unsigned long long>(::GetTickCount64()), counter++);
        const std::string candidate = folder + "/." + name + tail;
        std::wstring wide;
        if (!wide_of(candidate, &wide))
            return Descriptor();
        HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            *path = candidate;
            return adopt(handle);
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            win32::errno_from_win32();
            return Descriptor();
        }
    }
    errno = EEXIST;
    return Descriptor();
}

bool take_permissions_of(int, const struct stat&)
{
    return true;
}

bool take_owner_of(int, const struct stat&)
{
    return true;
}

bool sync_to_disk(int fd)
{
    if (!::FlushFileBuffers(handle_of(fd))) {
        win32::errno_from_win32();
        return false;
    }
    return true;
}

void sync_folder_failok(const std::string&)
{
    // The move below is written through already.
}

// Renames the file source over target with POSIX semantics (Windows 10
// 1709 and later): the file replaced may still be open, as the settings
// file is, held and locked by the edit until it has been replaced.
bool replace_open_file(const std::wstring& source, const std::wstring& target)
{
    HANDLE handle = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22); // FileRenameInfoEx
    constexpr DWORD REPLACE_IF_EXISTS = 0x1;
    constexpr DWORD POSIX_SEMANTICS = 0x2;
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // The first member is the flags in this class of the call.
    const DWORD flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    const bool renamed = ::SetFileInformationByHandle(handle, RENAME_INFO_EX, rename, static_cast<DWORD>(bytes)) != 0;
    (void)::FlushFileBuffers(handle);
    (void)::CloseHandle(handle);
    return renamed;
}

bool replace_file(const std::string& from, const std::string& to, Descriptor* held)
{
    std::wstring source;
    std::wstring target;
    if (!wide_of(from, &source) || !wide_of(to, &target))
        return false;
    if (replace_open_file(source, target))
        return true;
    // Older Windows (and Wine): the rename that replaces a file nobody
    // holds; the edit's lock is the named mutex, which stays.
    if (held != nullptr)
        held->close();
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        win32::errno_from_win32();
        return false;
    }
    return true;
}

void remove_file_failok(const std::string& path)
{
    std::wstring wide;
    if (wide_of(path, &wide))
        (void)::DeleteFileW(wide.c_str());
}

bool may_write_file(const std::string& path)
{
    std::wstring wide;
    if (!wide_of(path, &wide))
        return false;
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        win32::errno_from_win32();
        return false;
    }
    (void)::CloseHandle(handle);
    return true;
}

bool may_write_folder(const std::string& folder)
{
    std::wstring wide;
    if (!wide_of(folder, &wide))
        return false;
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_ADD_FILE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        win32::errno_from_win32();
        return false;
    }
    (void)::CloseHandle(handle);
    return true;
}

} // namespace platform
