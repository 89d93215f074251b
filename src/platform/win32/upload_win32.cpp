// Uploads beneath a directory handle on Windows (beneath_win32.h says how
// names resolve): written into a hidden file of their own in the target's
// folder, made with CREATE_NEW and shared with nobody, and renamed over the
// target by handle when complete; an incomplete one is deleted by its handle
// when a file of that name existed (which stays as it was) and renamed into
// place without replacing when none did. A link in the last component is
// followed while it stays beneath the root: the file it leads to is the one
// replaced.
#include "platform/upload.h"

#include "platform/win32/beneath_win32.h"
#include "platform/win32/containment.h"
#include "platform/win32/text_win32.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace platform {

using namespace win32;

namespace {

// Hidden names tried for one temporary file before the upload is given up.
constexpr int NAME_ATTEMPTS = 16;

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
            errno = errno_of_win32(error);
            return false;
        }
        next += written;
        length -= written;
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
    // DELETE too: a file made for an upload that is refused goes again.
    HANDLE handle =
        open_within(root, child_path(parentPath, name), GENERIC_READ | GENERIC_WRITE | DELETE, 0, disposition, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    FileStatus info{};
    if (!describe_handle(handle, &info) || !is_regular_file(info)) {
        (void)::CloseHandle(handle);
        errno = EISDIR;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// When the upload's name led to another entry (a link), the folder and name
// of the file it led to, from the open file's final path, in place of the
// link's.
bool follow_to_file(int dirFd, HANDLE file, Descriptor* parent, std::wstring* parentPath, std::string* name)
{
    const std::wstring final = final_path_of(file);
    const std::wstring named = child_path(*parentPath, *name);
    if (final.empty())
        return false;
    if (final.size() == named.size() &&
        ::CompareStringOrdinal(final.data(), static_cast<int>(final.size()), named.data(),
                               static_cast<int>(named.size()), TRUE) == CSTR_EQUAL)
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
    *name = wide_to_utf8(final.substr(slash + 1));
    return parent->valid() && !parentPath->empty() && !name->empty() && name->size() <= NAME_MAX;
}

} // namespace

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

void Upload::discard()
{
    if (!valid())
        return;
    if (inPlace_ && targetExisted_) {
        // A file that cannot be cut back keeps what arrived, as any
        // incomplete upload into it does.
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(targetSize_);
        (void)::SetFileInformationByHandle(handle_of(fd_.get()), FileEndOfFileInfo, &end, sizeof end);
    } else if (inPlace_) {
        // The file made for the upload, by its own handle: the name's share
        // kept any other upload of this server off it meanwhile.
        (void)delete_by_handle(handle_of(fd_.get()));
    }
    // Aside, the temporary file goes with the upload's end.
    end();
}

Upload upload_open_in_place(int dirFd, const char* path, bool append, std::uint64_t offset, UploadName naming)
{
    Upload upload;
    Descriptor parent;
    std::wstring parentPath;
    std::string name;
    ShareLock nameShare = take_upload_name(dirFd, path, &parent, &parentPath, &name);
    if (!nameShare.held())
        return upload;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool existed = false;
    if (naming == UploadName::MayReplace) {
        handle = open_upload_target(dirFd, parentPath, name, OPEN_EXISTING);
        existed = handle != INVALID_HANDLE_VALUE;
        if (!existed && errno != ENOENT)
            return upload;
    }
    // CREATE_NEW: a name that anything has is refused.
    if (!existed)
        handle = open_upload_target(dirFd, parentPath, name, CREATE_NEW);
    if (handle == INVALID_HANDLE_VALUE)
        return upload;
    Descriptor target = adopt(handle);
    FileStatus info{};
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!describe_handle(handle, &info) ||
        !::SetFilePointerEx(handle, append ? LARGE_INTEGER{} : at, nullptr, append ? FILE_END : FILE_BEGIN)) {
        // A refused upload leaves nothing behind: a file made for it goes.
        if (!existed)
            (void)delete_by_handle(handle);
        return upload;
    }
    upload.fd_ = std::move(target);
    upload.parent_ = std::move(parent);
    std::snprintf(upload.name_, sizeof upload.name_, "%s", name.c_str());
    upload.targetExisted_ = existed;
    upload.targetSize_ = existed ? static_cast<std::uint64_t>(file_size(info)) : 0;
    upload.inPlace_ = true;
    upload.nameShare_ = std::move(nameShare);
    return upload;
}

Upload upload_open(int dirFd, const char* path, UploadName naming)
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
    HANDLE held = open_upload_target(dirFd, parentPath, name, OPEN_EXISTING);
    if (held == INVALID_HANDLE_VALUE && errno != ENOENT)
        return upload;
    Descriptor target = adopt(held);
    const bool existed = target.valid();
    // Anything else of that name (a directory, a link) was refused above.
    if (existed && naming == UploadName::MustBeNew)
        return upload;
    FileStatus old{};
    if (existed && (!describe_handle(handle_of(target.get()), &old) ||
                    !follow_to_file(dirFd, handle_of(target.get()), &parent, &parentPath, &name)))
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
            errno_from_win32();
            return upload;
        }
    }
    if (created == INVALID_HANDLE_VALUE)
        return upload;
    // Made by its name: a folder swapped for a junction meanwhile would
    // have put it elsewhere, where it is removed again at once.
    if (!final_path_within(final_path_of_fd(dirFd), final_path_of(created))) {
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
    upload.targetSize_ = existed ? static_cast<std::uint64_t>(file_size(old)) : 0;
    upload.mustBeNew_ = naming == UploadName::MustBeNew;
    upload.target_ = std::move(target);
    upload.nameShare_ = std::move(nameShare);
    // Once in place the file is an ordinary one, not hidden.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(handle_of(upload.fd_.get()), FileBasicInfo, &basic, sizeof basic);
    return upload;
}

bool last_write_lacked_space()
{
    return tLastWriteLackedSpace;
}

} // namespace platform
