// What a part of a tree holds, on Windows (beneath_win32.h says how names
// resolve): each folder opened beneath the root and searched by its final
// path with FindFirstFileExW, which gives each entry's attributes and size;
// reparse points (junctions, symbolic links) counted as entries of their
// own and never followed.
#include "platform/tree_usage.h"

#include "platform/file.h"
#include "platform/tree_walk.h"
#include "platform/upload.h"
#include "platform/win32/beneath_win32.h"
#include "platform/win32/text_win32.h"

#include <cstring>
#include <string>
#include <vector>

namespace platform {

using namespace win32;

namespace {

bool upload_temporary(const std::string& name)
{
    return std::strncmp(name.c_str(), UPLOAD_TEMPORARY_PREFIX, std::strlen(UPLOAD_TEMPORARY_PREFIX)) == 0;
}

} // namespace

bool tree_walk::count_directory(int dirFd, const std::string& path, TreeUsage* usage, std::vector<std::string>* pending)
{
    std::wstring root;
    std::wstring resolved;
    if (!resolve(dirFd, path.c_str(), &root, &resolved))
        return false;
    const Descriptor folder(
        adopt(open_within(root, resolved, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL, OPEN_EXISTING, 0)));
    if (!folder.valid())
        return false;
    const std::wstring folderPath = final_path_of_fd(folder.get());
    if (folderPath.empty())
        return false;
    WIN32_FIND_DATAW found{};
    HANDLE search = find_first_entry(folderPath, &found);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::string name = wide_to_utf8(found.cFileName);
        if (name.empty() || name == "." || name == ".." || upload_temporary(name))
            continue;
        ++usage->entries;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            continue; // the link itself, never what it leads to
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            pending->push_back(path == "." ? name : path + "/" + name);
        else
            usage->bytes += (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    } while (::FindNextFileW(search, &found));
    (void)::FindClose(search);
    return true;
}

bool entry_usage_beneath(int dirFd, const char* path, TreeUsage* usage)
{
    FileStatus info{};
    if (std::strcmp(path, ".") == 0) {
        if (!stat_beneath(dirFd, path, &info))
            return false;
    } else {
        // The entry itself: a link is the link.
        Descriptor parent;
        std::wstring parentPath;
        std::string name;
        if (!open_parent(dirFd, path, &parent, &parentPath, &name))
            return false;
        const Descriptor entry(adopt(open_entry_itself(parentPath, name, FILE_READ_ATTRIBUTES)));
        if (!entry.valid() || !describe_handle(handle_of(entry.get()), &info))
            return false;
    }
    ++usage->entries;
    if (is_regular_file(info))
        usage->bytes += static_cast<std::uint64_t>(file_size(info));
    else if (is_directory(info))
        (void)tree_usage_beneath(dirFd, path, usage);
    return true;
}

} // namespace platform
