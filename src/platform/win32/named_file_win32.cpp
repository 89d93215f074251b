// Files named by a path on Windows: CreateFileW and the handle's final path
// for links, its information for the status, a mutex named after the file's
// identity as the edit's lock (the file itself may then be closed before it
// is replaced, which Wine and older file systems need), a new file beside the
// old one renamed over it in one step. The new file takes
// the folder's inherited permissions, as every file made there does: Windows
// has no permission bits to carry over beyond the read-only attribute, which
// a settings file that may be edited does not have. Paths are UTF-8, with
// "/" or "\" between their parts.
#include "platform/named_file.h"

#include "platform/win32/beneath_win32.h"
#include "platform/win32/containment.h"
#include "platform/win32/text_win32.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace platform {

using win32::adopt;
using win32::handle_of;
using win32::SHARE_ALL;

namespace {

// Names tried for a new unique file before it is given up.
constexpr int UNIQUE_ATTEMPTS = 16;

bool wide_of(const std::string& path, std::wstring* wide)
{
    if (!win32::utf8_to_wide(path, wide) || wide->empty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Opens path (a link followed) with access; INVALID_HANDLE_VALUE (errno)
// when it cannot be.
HANDLE open_named(const std::string& path, DWORD access, DWORD disposition = OPEN_EXISTING)
{
    std::wstring wide;
    if (!wide_of(path, &wide))
        return INVALID_HANDLE_VALUE;
    HANDLE handle = ::CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, disposition,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        win32::errno_from_win32();
    return handle;
}

// Renames source over target with POSIX semantics (Windows 10 1607 and
// later, on NTFS): the file replaced may still be open, as the settings file
// is, held and locked by the edit until it has been replaced.
bool rename_posix(const std::wstring& source, const std::wstring& target)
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
    // In this class of the call the first member holds the flags.
    const DWORD flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    const bool renamed =
        ::SetFileInformationByHandle(handle, RENAME_INFO_EX, rename, static_cast<DWORD>(bytes)) != 0;
    (void)::FlushFileBuffers(handle);
    (void)::CloseHandle(handle);
    return renamed;
}

// Whether the named entry opens with access: the check of what this process
// may do with it.
bool may_open(const std::string& path, DWORD access)
{
    HANDLE handle = open_named(path, access);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    (void)::CloseHandle(handle);
    return true;
}

} // namespace

std::optional<std::string> resolved_path(const std::string& path)
{
    HANDLE handle = open_named(path, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::wstring final = win32::final_path_of(handle);
    (void)::CloseHandle(handle);
    if (final.empty()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    // "\\?\C:\dir\file" as "C:/dir/file", "\\?\UNC\server\share" as "//server/share".
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0)
        final = L"\\\\" + final.substr(8);
    else if (final.rfind(L"\\\\?\\", 0) == 0)
        final = final.substr(4);
    for (wchar_t& c : final) {
        if (c == L'\\')
            c = L'/';
    }
    return win32::wide_to_utf8(final);
}

bool path_status(const std::string& path, FileStatus* status)
{
    HANDLE handle = open_named(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool described = win32::describe_handle(handle, status);
    (void)::CloseHandle(handle);
    return described;
}

bool open_file_status(const Descriptor& file, FileStatus* status)
{
    return win32::describe_handle(handle_of(file.get()), status);
}

bool same_file(const FileStatus& a, const FileStatus& b)
{
    return file_device(a) == file_device(b) && file_number(a) == file_number(b);
}

bool may_read(const std::string& path)
{
    return may_open(path, GENERIC_READ);
}

bool may_write(const std::string& path)
{
    return may_open(path, GENERIC_WRITE);
}

bool may_change_folder(const std::string& path)
{
    return may_open(path, FILE_ADD_FILE | FILE_DELETE_CHILD);
}

Descriptor open_for_reading(const std::string& path)
{
    // Shared for deleting too, so that a new file can be renamed over it
    // while it is held.
    return adopt(open_named(path, GENERIC_READ));
}

bool read_to_end(const Descriptor& file, std::string* text)
{
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(handle_of(file.get()), buffer, sizeof buffer, &read, nullptr)) {
            if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE)
                return true;
            win32::errno_from_win32();
            return false;
        }
        if (read == 0)
            return true;
        text->append(buffer, read);
    }
}

LockResult lock_exclusive_now(const Descriptor& file)
{
    // A mutex named after the file's identity (its volume and index), as
    // flock(2) locks the file and not its name; its handle stays open with
    // the lock until the process ends (an edit is the last thing the
    // account commands do). The name is the logon session's own: one in
    // the machine's global space needs a privilege that a user's prompt does
    // not have, so two edits from two sessions do not see each other's.
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(handle_of(file.get()), &facts)) {
        win32::errno_from_win32();
        return LockResult::Failed;
    }
    wchar_t name[96];
    (void)std::swprintf(name, sizeof name / sizeof name[0], L"Local\\KavluneFtpdSettings-%08lx-%08lx%08lx",
                        facts.dwVolumeSerialNumber, facts.nFileIndexHigh, facts.nFileIndexLow);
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

Descriptor create_unique_file(std::string* path)
{
    static std::atomic<unsigned> counter{0};
    constexpr std::size_t TAIL = 6;
    if (path->size() < TAIL) {
        errno = EINVAL;
        return Descriptor();
    }
    for (int attempt = 0; attempt < UNIQUE_ATTEMPTS; ++attempt) {
        char tail[32];
        const unsigned number = counter.fetch_add(1, std::memory_order_relaxed);
        (void)std::snprintf(tail, sizeof tail, "%06lx",
                            static_cast<unsigned long>((::GetCurrentProcessId() * 7919u + number * 104729u +
                                                        ::GetTickCount()) & 0xFFFFFFu));
        path->replace(path->size() - TAIL, TAIL, tail, TAIL);
        HANDLE handle = open_named(*path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        if (handle != INVALID_HANDLE_VALUE)
            return adopt(handle);
        if (errno != EEXIST)
            return Descriptor();
    }
    return Descriptor();
}

bool set_permissions_like(const Descriptor&, const FileStatus&)
{
    return true;
}

bool set_owner_like(const Descriptor&, const FileStatus&)
{
    return true;
}

bool write_all(const Descriptor& file, const void* data, std::size_t length)
{
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!::WriteFile(handle_of(file.get()), next, chunk, &written, nullptr) || written == 0) {
            win32::errno_from_win32();
            return false;
        }
        next += written;
        length -= written;
    }
    return true;
}

bool sync_file(const Descriptor& file)
{
    if (!::FlushFileBuffers(handle_of(file.get()))) {
        win32::errno_from_win32();
        return false;
    }
    return true;
}

void sync_folder(const std::string&)
{
    // Windows writes a folder's entries through with the rename
    // (MOVEFILE_WRITE_THROUGH, or the flush of the renamed handle).
}

bool rename_path(const std::string& from, const std::string& to)
{
    std::wstring source;
    std::wstring target;
    if (!wide_of(from, &source) || !wide_of(to, &target))
        return false;
    if (rename_posix(source, target))
        return true;
    // Without POSIX semantics (an older file system): the rename that
    // replaces a file that only shares its deletion.
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        win32::errno_from_win32();
        return false;
    }
    return true;
}

bool replace_held_file(const std::string& from, const std::string& to, Descriptor* held)
{
    std::wstring source;
    std::wstring target;
    if (!wide_of(from, &source) || !wide_of(to, &target))
        return false;
    if (rename_posix(source, target))
        return true;
    // Neither Wine nor a file system without POSIX semantics replaces a
    // file that is open: the lock is the named mutex, which stays.
    if (held != nullptr)
        held->close();
    return rename_path(from, to);
}

void remove_path_failok(const std::string& path)
{
    std::wstring wide;
    if (wide_of(path, &wide))
        (void)::DeleteFileW(wide.c_str());
}

Descriptor open_for_appending(const std::string& path)
{
    // Others may read the log while it is written, and rotate it away.
    HANDLE handle = open_named(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE)
        return Descriptor();
    FileStatus status{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !win32::describe_handle(handle, &status) ||
        !is_regular_file(status)) {
        (void)::CloseHandle(handle);
        errno = is_directory(status) ? EISDIR : EINVAL;
        return Descriptor();
    }
    return adopt(handle);
}

WriteResult write_now(const Descriptor& file, const void* data, std::size_t length, std::size_t* written)
{
    *written = 0;
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD count = 0;
    if (!::WriteFile(handle_of(file.get()), data, chunk, &count, nullptr)) {
        win32::errno_from_win32();
        return WriteResult::Failed;
    }
    if (count == 0) {
        errno = EIO;
        return WriteResult::Failed;
    }
    *written = count;
    return WriteResult::Written;
}

} // namespace platform
