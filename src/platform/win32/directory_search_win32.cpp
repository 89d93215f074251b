// Directory searches on Windows (beneath_win32.h says how names resolve):
// the folder opened and checked beneath the root, then searched by its final
// path with FindFirstFileExW; what a listing shows of each entry from the
// search itself, or, for a reparse point, from the entry it leads to while
// that stays beneath the root.
#include "platform/directory_search.h"

#include "platform/file.h"
#include "platform/upload.h"
#include "platform/win32/beneath_win32.h"
#include "platform/win32/containment.h"
#include "platform/win32/text_win32.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace platform {

using namespace win32;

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
    FileStatus self{};
    if (!describe_handle(folder, &self) || !is_directory(self))
        return false;
    const std::wstring folderPath = final_path_of(folder);
    if (folderPath.empty())
        return false;
    WIN32_FIND_DATAW found{};
    HANDLE search = find_first_entry(folderPath, &found);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    bool sawDot = false;
    bool sawDotDot = false;
    const std::string prefix = std::strcmp(path, ".") == 0 ? std::string() : std::string(path) + "/";
    do {
        const std::string name = wide_to_utf8(found.cFileName);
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
                describe(found.dwFileAttributes, size, found.ftLastWriteTime, 1, 0, 0, &added.facts);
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
