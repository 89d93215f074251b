// Files beneath a directory handle on Windows. A Descriptor is a C runtime
// descriptor over the Windows handle (_open_osfhandle), so the core keeps
// one kind of number on both sides. Every name is resolved by the rules of
// containment.cpp beneath the final path of the directory's handle, opened
// with CreateFileW (UTF-16 at the API), and the handle is kept only when its
// own final path still lies beneath that directory: a junction or symbolic
// link inside the root is followed only while it stays inside. Operations
// on an entry itself (delete, rename, remove) open it without following a
// reparse point and act on that handle (SetFileInformationByHandle), so the
// entry checked is the entry changed.
//
// Files are opened with the system's own share modes: a reader lets others
// read, a writer shares with nobody, and an open that would break either is
// refused by Windows itself, for other programs too. Only the names that are
// being uploaded (which may not exist yet) are kept in the process's share
// table. An upload is written into a hidden file of its own in the target's
// folder and renamed over the target by handle when it is complete.
#include "platform/file.h"

#include "platform/notify.h"
#include "platform/win32/containment.h"
#include "platform/win32/text_win32.h"

#include <windows.h>
#include <winsock2.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Hidden names tried for one temporary file before the upload is given up.
constexpr int NAME_ATTEMPTS = 16;

// Windows file times count 100 ns from 1601; Unix seconds from 1970.
constexpr std::int64_t FILETIME_PER_SECOND = 10000000;
constexpr std::int64_t UNIX_EPOCH_IN_FILETIME = 116444736000000000LL;

// Share modes: readers share with readers; a handle held only to look at
// an entry, or to delete or rename it, shares with everyone, so that the
// request for DELETE is what a reader without FILE_SHARE_DELETE refuses.
constexpr DWORD SHARE_READERS = FILE_SHARE_READ;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(int fd)
{
    return fd == NO_FILE ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Wraps a handle in a C runtime descriptor, which then owns it.
Descriptor adopt(HANDLE handle)
{
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return Descriptor();
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        (void)::CloseHandle(handle);
        errno = EMFILE;
        return Descriptor();
    }
    return Descriptor(fd);
}

std::int64_t unix_seconds(const FILETIME& time)
{
    ULARGE_INTEGER value{};
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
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

// An entry described as a struct stat: its type from its attributes (a
// reparse point not followed is a link), permission bits from the read-only
// attribute, the owner the server's own account (identity_win32.cpp).
void describe(DWORD attributes, std::uint64_t size, const FILETIME& written, const FILETIME& accessed,
              const FILETIME& created, DWORD links, DWORD volume, struct stat* info)
{
    *info = {};
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        info->st_mode = static_cast<unsigned short>(S_IFLNK | 0777);
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        info->st_mode = static_cast<unsigned short>(S_IFDIR | 0755);
    else
        info->st_mode = static_cast<unsigned short>(S_IFREG | ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644));
    info->st_size = static_cast<decltype(info->st_size)>(size);
    info->st_mtime = static_cast<decltype(info->st_mtime)>(unix_seconds(written));
    info->st_atime = static_cast<decltype(info->st_atime)>(unix_seconds(accessed));
    info->st_ctime = static_cast<decltype(info->st_ctime)>(unix_seconds(created));
    info->st_nlink = static_cast<short>(links > 0x7fff ? 0x7fff : links);
    info->st_uid = 1;
    info->st_gid = 1;
    info->st_dev = static_cast<decltype(info->st_dev)>(volume);
}

bool describe_handle(HANDLE handle, struct stat* info, BY_HANDLE_FILE_INFORMATION* facts = nullptr)
{
    BY_HANDLE_FILE_INFORMATION read{};
    if (!::GetFileInformationByHandle(handle, &read)) {
        win32::errno_from_win32();
        return false;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(read.nFileSizeHigh) << 32) | read.nFileSizeLow;
    describe(read.dwFileAttributes, size, read.ftLastWriteTime, read.ftLastAccessTime, read.ftCreationTime,
             read.nNumberOfLinks, read.dwVolumeSerialNumber, info);
    if (facts != nullptr)
        *facts = read;
    return true;
}

// The final path of the directory a descriptor holds.
std::wstring final_path_of_fd(int fd)
{
    return win32::final_path_of(handle_of(fd));
}

// Where path beneath dirFd lies: the directory's final path and the resolved
// path. False (errno EACCES) when a rule of containment refuses the name.
bool resolve(int dirFd, const char* path, std::wstring* root, std::wstring* resolved)
{
    *root = final_path_of_fd(dirFd);
    if (root->empty()) {
        errno = EBADF;
        return false;
    }
    if (!win32::resolve_beneath(*root, path, resolved) || win32::uses_short_name(*resolved, root->size())) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Opens a resolved path and keeps the handle only when its final path lies
// beneath root.
HANDLE open_within(const std::wstring& root, const std::wstring& resolved, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags)
{
    HANDLE handle = ::CreateFileW(resolved.c_str(), access, share, nullptr, disposition,
                                  flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        win32::errno_from_win32();
        return INVALID_HANDLE_VALUE;
    }
    if (!win32::final_path_within(root, win32::final_path_of(handle)) || ::GetFileType(handle) != FILE_TYPE_DISK) {
        (void)::CloseHandle(handle);
        errno = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// The same, for a path beneath dirFd.
HANDLE open_path(int dirFd, const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    std::wstring root;
    std::wstring resolved;
    if (!resolve(dirFd, path, &root, &resolved))
        return INVALID_HANDLE_VALUE;
    return open_within(root, resolved, access, share, disposition, flags);
}

// The parent of path, opened beneath dirFd, and the last component (which
// must not be "." or ".."). *parentPath is the parent's final path.
bool open_parent(int dirFd, const char* path, Descriptor* parent, std::wstring* parentPath, std::string* name)
{
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || win32::check_component(last) != win32::NameVerdict::Accepted) {
        errno = EACCES;
        return false;
    }
    const std::string parentName = slash == std::string_view::npos ? std::string(".") : std::string(whole.substr(0, slash));
    if (parentName.empty())
        return false;
    *parent = adopt(open_path(dirFd, parentName.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL,
                              OPEN_EXISTING, 0));
    if (!parent->valid())
        return false;
    struct stat info {};
    if (!describe_handle(handle_of(parent->get()), &info) || !S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    *parentPath = final_path_of_fd(parent->get());
    *name = std::string(last);
    return !parentPath->empty();
}

std::wstring child_path(const std::wstring& parentPath, const std::string& name)
{
    std::wstring wide;
    (void)win32::utf8_to_wide(name, &wide);
    std::wstring path = parentPath;
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return path + wide;
}

// Opens the entry name of the folder parentPath itself, a reparse point not
// followed (the link, not its target). The handle is kept only when its
// final path is that very entry: a link that the file system follows
// whatever is asked (a Unix symbolic link under Wine) gives the handle of
// its target, which is never the entry to delete, rename or describe.
HANDLE open_entry_itself(const std::wstring& parentPath, const std::string& name, DWORD access)
{
    const std::wstring path = child_path(parentPath, name);
    HANDLE handle = ::CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        win32::errno_from_win32();
        return handle;
    }
    const std::wstring final = win32::final_path_of(handle);
    if (final.size() != path.size() ||
        ::CompareStringOrdinal(final.data(), static_cast<int>(final.size()), path.data(),
                               static_cast<int>(path.size()), TRUE) != CSTR_EQUAL) {
        (void)::CloseHandle(handle);
        errno = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Takes an exclusive share of the entry name of the folder parent, as
// Windows compares names.
ShareLock share_name_now(const Descriptor& parent, const std::string& name)
{
    BY_HANDLE_FILE_INFORMATION folder{};
    if (!::GetFileInformationByHandle(handle_of(parent.get()), &folder))
        return ShareLock();
    const std::uint64_t index = (static_cast<std::uint64_t>(folder.nFileIndexHigh) << 32) | folder.nFileIndexLow;
    return share_acquire_name(folder.dwVolumeSerialNumber, index, win32::folded_name(name).c_str(),
                              ShareMode::Exclusive);
}

bool delete_by_handle(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
        win32::errno_from_win32();
        return false;
    }
    return true;
}

// Renames what handle holds (opened with DELETE access) to target, a full path.
bool rename_by_handle(HANDLE handle, const std::wstring& target, bool replace)
{
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(bytes))) {
        win32::errno_from_win32();
        return false;
    }
    return true;
}

thread_local bool tLastWriteLackedSpace = false;

bool write_all_to(HANDLE handle, const void* data, std::size_t length)
{
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!::WriteFile(handle, next, chunk, &written, nullptr) || written == 0) {
            const DWORD error = ::GetLastError();
            tLastWriteLackedSpace = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
                                    error == ERROR_NOT_ENOUGH_QUOTA || error == ERROR_FILE_TOO_LARGE;
            errno = win32::errno_of_win32(error);
            return false;
        }
        next += written;
        length -= written;
    }
    return true;
}

// Reads up to length bytes at offset; the count, 0 at the end, -1 on failure.
long long read_at(HANDLE handle, char* buffer, std::size_t length, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (!::ReadFile(handle, buffer, want, &read, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        win32::errno_from_win32();
        return -1;
    }
    return read;
}

// A send from a file has found the socket full: waits for room at most
// stallMs, and only while watchFd stays (with watchInput, until it has input).
bool wait_for_room(SocketHandle socket, int stallMs, SocketHandle watchFd, bool watchInput, FileSend* ended)
{
    async_select_rearm(socket);
    const Deadline stall = Deadline::within_ms(stallMs);
    switch (socket_wait(socket, SOCKET_WRITABLE, stall, watchFd, watchInput)) {
    case WaitResult::TimedOut: *ended = FileSend::TimedOut; return false;
    case WaitResult::Watched: *ended = FileSend::ConnectionFailed; return false;
    case WaitResult::WatchedInput: *ended = FileSend::Interrupted; return false;
    case WaitResult::Ready: break;
    }
    return true;
}

// A hidden name for a temporary file, different for every call in this
// process and from every other process's names.
std::string make_temporary_name()
{
    static std::atomic<unsigned> counter{0};
    const unsigned number = counter.fetch_add(1, std::memory_order_relaxed);
    char name[UPLOAD_TEMPORARY_NAME_SIZE];
    (void)std::snprintf(name, sizeof name, "%s%lu.%u", UPLOAD_TEMPORARY_PREFIX, ::GetCurrentProcessId(), number);
    return name;
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release()
{
    int fd = fd_;
    fd_ = NO_FILE;
    return fd;
}

void Descriptor::close()
{
    if (fd_ != NO_FILE) {
        (void)::_close(fd_);
        fd_ = NO_FILE;
    }
}

Descriptor open_directory(const char* path)
{
    std::wstring wide;
    if (path == nullptr || !win32::utf8_to_wide(path, &wide) || wide.empty()) {
        errno = ENOENT;
        return Descriptor();
    }
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        win32::errno_from_win32();
        return Descriptor();
    }
    struct stat info {};
    if (!describe_handle(handle, &info) || !S_ISDIR(info.st_mode)) {
        (void)::CloseHandle(handle);
        errno = ENOTDIR;
        return Descriptor();
    }
    return adopt(handle);
}

Descriptor open_beneath(int dirFd, const char* path, int flags, mode_t)
{
    DWORD access = FILE_READ_ATTRIBUTES;
    if ((flags & O_ACCMODE) == O_RDONLY)
        access |= GENERIC_READ;
    else
        access |= GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & O_CREAT) != 0)
        disposition = (flags & O_EXCL) != 0 ? CREATE_NEW : OPEN_ALWAYS;
    return adopt(open_path(dirFd, path, access, (flags & O_ACCMODE) == O_RDONLY ? SHARE_READERS : 0, disposition, 0));
}

bool entry_exists(const char* path)
{
    std::wstring wide;
    return path != nullptr && win32::utf8_to_wide(path, &wide) && !wide.empty() &&
           ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Descriptor open_for_append(const char* path)
{
    std::wstring wide;
    if (path == nullptr || !win32::utf8_to_wide(path, &wide) || wide.empty()) {
        errno = ENOENT;
        return Descriptor();
    }
    // Others may read the log while it is written, and rotate it away.
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        win32::errno_from_win32();
        return Descriptor();
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        (void)::CloseHandle(handle);
        errno = EINVAL;
        return Descriptor();
    }
    return adopt(handle);
}

long long write_some(int fd, const void* data, std::size_t length)
{
    DWORD written = 0;
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (!::WriteFile(handle_of(fd), data, chunk, &written, nullptr)) {
        win32::errno_from_win32();
        return -1;
    }
    return written;
}

bool last_write_lacked_space()
{
    return tLastWriteLackedSpace;
}

bool stat_beneath(int dirFd, const char* path, struct stat* info)
{
    const Descriptor fd = adopt(open_path(dirFd, path, FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING, 0));
    return fd.valid() && describe_handle(handle_of(fd.get()), info);
}

bool entry_facts_beneath(int dirFd, const char* path, struct stat* info)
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
    if (!S_ISLNK(info->st_mode))
        return true;
    // A link: its target's status when the target stays beneath dirFd.
    struct stat followed {};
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

bool directory_exists_beneath(int dirFd, const char* path)
{
    struct stat info {};
    return stat_beneath(dirFd, path, &info) && S_ISDIR(info.st_mode);
}

bool path_exists_beneath(int dirFd, const char* path)
{
    struct stat info {};
    return stat_beneath(dirFd, path, &info);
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
        win32::errno_from_win32();
        return false;
    }
    // Made by its name: a folder swapped for a junction meanwhile would have
    // put it elsewhere, where it is removed again at once.
    HANDLE check = ::CreateFileW(made.c_str(), FILE_READ_ATTRIBUTES | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (check == INVALID_HANDLE_VALUE)
        return true;
    const bool inside = win32::final_path_within(final_path_of_fd(dirFd), win32::final_path_of(check));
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
        if (!looked || same || ((targetFacts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                (targetFacts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
            errno = EEXIST;
            return false;
        }
    }
    return rename_by_handle(source, target, true);
}

FileSend File::send_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs,
                       SocketHandle watchFd, bool watchInput, std::size_t* sentOut)
{
    // Windows has no call that moves a file to any socket without a buffer
    // of ours (TransmitFile is limited to two at once on client editions):
    // the bytes go through a block of this thread's own.
    alignas(4096) static thread_local char block[COPY_BLOCK];
    return copy_to(socket, offset, length, stallMs, block, watchFd, watchInput, sentOut);
}

FileSend File::copy_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs, char* buffer,
                       SocketHandle watchFd, bool watchInput, std::size_t* sentOut)
{
    std::uint64_t position = offset;
    const std::size_t asked = length;
    auto report = [&](FileSend result) {
        if (sentOut != nullptr)
            *sentOut = asked - length;
        return result;
    };
    const HANDLE handle = handle_of(fd_.get());
    while (length > 0) {
        const std::size_t want = length < COPY_BLOCK ? length : COPY_BLOCK;
        const long long read = read_at(handle, buffer, want, position);
        if (read == 0)
            return report(FileSend::FileEnded);
        if (read < 0)
            return report(FileSend::FileFailed);
        position += static_cast<std::uint64_t>(read);
        const char* next = buffer;
        auto left = static_cast<std::size_t>(read);
        while (left > 0) {
            const ssize_t sent = socket_send_some(socket, next, left);
            if (sent > 0) {
                next += sent;
                left -= static_cast<std::size_t>(sent);
                length -= static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && socket_would_block()) {
                FileSend ended = FileSend::Sent;
                if (!wait_for_room(socket, stallMs, watchFd, watchInput, &ended))
                    return report(ended);
                continue;
            }
            return report(FileSend::ConnectionFailed);
        }
    }
    return report(FileSend::Sent);
}

void File::close()
{
    fd_.close();
    share_.release();
    size_ = 0;
}

File file_open_read(int dirFd, const char* path)
{
    File file;
    HANDLE handle = open_path(dirFd, path, GENERIC_READ | FILE_READ_ATTRIBUTES, SHARE_READERS, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE)
        return file;
    Descriptor fd = adopt(handle);
    struct stat info {};
    if (!fd.valid() || !describe_handle(handle, &info) || !S_ISREG(info.st_mode))
        return file;
    file.fd_ = std::move(fd);
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    return file;
}

Upload& Upload::operator=(Upload&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        parent_ = std::move(other.parent_);
        std::memcpy(name_, other.name_, sizeof name_);
        std::memcpy(temporaryName_, other.temporaryName_, sizeof temporaryName_);
        targetExisted_ = other.targetExisted_;
        inPlace_ = other.inPlace_;
        nameShare_ = std::move(other.nameShare_);
        targetShare_ = std::move(other.targetShare_);
        temporaryShare_ = std::move(other.temporaryShare_);
        target_ = std::move(other.target_);
    }
    return *this;
}

bool Upload::write_all(const void* data, std::size_t length)
{
    return write_all_to(handle_of(fd_.get()), data, length);
}

bool Upload::link_temporary(const char*)
{
    // Windows files always have a name: the temporary one is made with one.
    return false;
}

bool Upload::name_temporary()
{
    return temporaryName_[0] != '\0';
}

bool Upload::put_in_place(bool replace)
{
    if (temporaryName_[0] == '\0')
        return false;
    // The hold on the file being replaced goes first: Windows renames over
    // a file nobody has open.
    target_.close();
    const std::wstring parentPath = final_path_of_fd(parent_.get());
    if (parentPath.empty())
        return false;
    const bool moved = rename_by_handle(handle_of(fd_.get()), child_path(parentPath, name_), replace);
    if (moved)
        temporaryName_[0] = '\0';
    return moved;
}

void Upload::end()
{
    if (temporaryName_[0] != '\0' && fd_.valid()) {
        (void)delete_by_handle(handle_of(fd_.get()));
        temporaryName_[0] = '\0';
    }
    fd_.close();
    target_.close();
    parent_.close();
    temporaryShare_.release();
    targetShare_.release();
    nameShare_.release();
}

bool Upload::commit()
{
    if (!valid())
        return false;
    if (inPlace_) {
        end();
        return true;
    }
    const bool placed = put_in_place(true);
    end();
    return placed;
}

void Upload::close()
{
    if (!valid())
        return;
    if (!targetExisted_ && !inPlace_)
        (void)put_in_place(false);
    end();
}

namespace {

// The folder and name an upload to path writes to, with the exclusive share
// of that name; not held when the name is refused or being uploaded to.
ShareLock take_upload_name(int dirFd, const char* path, Descriptor* parent, std::wstring* parentPath,
                           std::string* name)
{
    if (!open_parent(dirFd, path, parent, parentPath, name) || name->size() > NAME_MAX)
        return ShareLock();
    return share_name_now(*parent, *name);
}

// Opens the target of an upload for writing, sharing it with nobody; a link
// is followed while it stays beneath the root. INVALID_HANDLE_VALUE with
// errno ENOENT when there is none.
HANDLE open_upload_target(int dirFd, const std::wstring& parentPath, const std::string& name, DWORD disposition)
{
    const std::wstring root = final_path_of_fd(dirFd);
    HANDLE handle = open_within(root, child_path(parentPath, name), GENERIC_READ | GENERIC_WRITE, 0, disposition,
                                0);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    struct stat info {};
    if (!describe_handle(handle, &info) || !S_ISREG(info.st_mode)) {
        (void)::CloseHandle(handle);
        errno = EISDIR;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace

// When the upload's name led to another entry (a link), the folder and name
// of the file it led to, from the open file's final path, in place of the
// link's.
static bool follow_to_file(int dirFd, HANDLE file, Descriptor* parent, std::wstring* parentPath, std::string* name)
{
    const std::wstring final = win32::final_path_of(file);
    const std::wstring named = child_path(*parentPath, *name);
    if (final.empty())
        return false;
    if (final.size() == named.size() && ::CompareStringOrdinal(final.data(), static_cast<int>(final.size()),
                                                               named.data(), static_cast<int>(named.size()),
                                                               TRUE) == CSTR_EQUAL)
        return true;
    const std::size_t slash = final.rfind(L'\\');
    if (slash == std::wstring::npos)
        return false;
    const std::wstring folder = final.substr(0, slash);
    HANDLE opened = open_within(final_path_of_fd(dirFd), folder, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                SHARE_ALL, OPEN_EXISTING, 0);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    *parent = adopt(opened);
    *parentPath = final_path_of_fd(parent->get());
    *name = win32::wide_to_utf8(final.substr(slash + 1));
    return parent->valid() && !parentPath->empty() && !name->empty() && name->size() <= NAME_MAX;
}

Upload upload_open_in_place(int dirFd, const char* path, bool append, std::uint64_t offset)
{
    Upload upload;
    Descriptor parent;
    std::wstring parentPath;
    std::string name;
    ShareLock nameShare = take_upload_name(dirFd, path, &parent, &parentPath, &name);
    if (!nameShare.held())
        return upload;
    const bool existed = ::GetFileAttributesW(child_path(parentPath, name).c_str()) != INVALID_FILE_ATTRIBUTES;
    HANDLE handle = open_upload_target(dirFd, parentPath, name, OPEN_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE)
        return upload;
    Descriptor target = adopt(handle);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle, append ? LARGE_INTEGER{} : at, nullptr, append ? FILE_END : FILE_BEGIN))
        return upload;
    upload.fd_ = std::move(target);
    upload.parent_ = std::move(parent);
    std::snprintf(upload.name_, sizeof upload.name_, "%s", name.c_str());
    upload.targetExisted_ = existed;
    upload.inPlace_ = true;
    upload.nameShare_ = std::move(nameShare);
    return upload;
}

Upload upload_open(int dirFd, const char* path)
{
    Upload upload;
    Descriptor parent;
    std::wstring parentPath;
    std::string name;
    if (!open_parent(dirFd, path, &parent, &parentPath, &name) || name.size() > NAME_MAX)
        return upload;
    // A file to be replaced is opened for writing, as writing it in place
    // would, and held, shared with nobody, until the upload ends. A link
    // (kept only while it leads to a file beneath the root) is followed:
    // the file it leads to is the one replaced, and the link stays.
    HANDLE old = open_upload_target(dirFd, parentPath, name, OPEN_EXISTING);
    if (old == INVALID_HANDLE_VALUE && errno != ENOENT)
        return upload;
    Descriptor target = adopt(old);
    const bool existed = target.valid();
    if (existed && !follow_to_file(dirFd, handle_of(target.get()), &parent, &parentPath, &name))
        return upload;
    ShareLock nameShare = share_name_now(parent, name);
    if (!nameShare.held())
        return upload;

    std::string temporaryName;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && created == INVALID_HANDLE_VALUE; ++attempt) {
        temporaryName = make_temporary_name();
        created = ::CreateFileW(child_path(parentPath, temporaryName).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            win32::errno_from_win32();
            return upload;
        }
    }
    if (created == INVALID_HANDLE_VALUE)
        return upload;
    // Made by its name: a folder swapped for a junction meanwhile would
    // have put it elsewhere, where it is removed again at once.
    if (!win32::final_path_within(final_path_of_fd(dirFd), win32::final_path_of(created))) {
        (void)delete_by_handle(created);
        (void)::CloseHandle(created);
        errno = EACCES;
        return upload;
    }
    upload.fd_ = adopt(created);
    if (!upload.fd_.valid())
        return upload;
    upload.parent_ = std::move(parent);
    std::snprintf(upload.name_, sizeof upload.name_, "%s", name.c_str());
    std::snprintf(upload.temporaryName_, sizeof upload.temporaryName_, "%s", temporaryName.c_str());
    upload.targetExisted_ = existed;
    upload.target_ = std::move(target);
    upload.nameShare_ = std::move(nameShare);
    // Once in place the file is an ordinary one, not hidden.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(handle_of(upload.fd_.get()), FileBasicInfo, &basic, sizeof basic);
    return upload;
}

bool DirectorySearch::read(int dirFd, const char* path, Facts facts)
{
    entries_.clear();
    next_ = 0;
    std::wstring root;
    std::wstring resolved;
    if (!resolve(dirFd, path, &root, &resolved))
        return false;
    // The folder itself is opened and checked, and searched by its final path.
    HANDLE folder = open_within(root, resolved, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL, OPEN_EXISTING, 0);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    const Descriptor held = adopt(folder);
    struct stat self {};
    if (!describe_handle(folder, &self) || !S_ISDIR(self.st_mode))
        return false;
    std::wstring pattern = win32::final_path_of(folder);
    if (pattern.empty())
        return false;
    if (pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    bool sawDot = false;
    bool sawDotDot = false;
    const std::string prefix = std::strcmp(path, ".") == 0 ? std::string() : std::string(path) + "/";
    do {
        const std::string name = win32::wide_to_utf8(found.cFileName);
        if (name.empty() ||
            std::strncmp(name.c_str(), UPLOAD_TEMPORARY_PREFIX, std::strlen(UPLOAD_TEMPORARY_PREFIX)) == 0)
            continue;
        sawDot = sawDot || name == ".";
        sawDotDot = sawDotDot || name == "..";
        const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
        Entry& added = entries_.emplace_back(Entry{name, isDirectory});
        const bool dots = name == "." || name == "..";
        if (facts == Facts::Read && !dots) {
            if (link) {
                added.hasFacts = entry_facts_beneath(dirFd, (prefix + name).c_str(), &added.facts);
            } else {
                const std::uint64_t size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
                describe(found.dwFileAttributes, size, found.ftLastWriteTime, found.ftLastAccessTime,
                         found.ftCreationTime, 1, 0, &added.facts);
                added.hasFacts = true;
            }
        }
    } while (::FindNextFileW(search, &found));
    (void)::FindClose(search);
    // A drive's root lists neither; a listing always has both.
    if (!sawDot)
        entries_.push_back(Entry{".", true});
    if (!sawDotDot)
        entries_.push_back(Entry{"..", true});
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

const DirectorySearch::Entry* DirectorySearch::next()
{
    return next_ < entries_.size() ? &entries_[next_++] : nullptr;
}

} // namespace platform
