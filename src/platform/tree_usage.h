// What a part of a tree holds beneath one open directory (file.h says how
// names resolve): its entries and the bytes of its regular files, as quotas
// count them. Links are counted as entries of their own and never followed;
// the temporary files of uploads are left out, as listings leave them out.
#pragma once

#include <cstdint>

namespace platform {

struct TreeUsage {
    // The sizes of the regular files.
    std::uint64_t bytes = 0;
    // Every entry: files, directories, links and anything else.
    std::uint64_t entries = 0;
};

// What the entry path beneath dirFd holds: itself (a link is the link, a
// directory also everything beneath it). False, with nothing counted, when
// the name names nothing there. A folder beneath it that cannot be read is
// counted as itself alone.
[[nodiscard]] bool entry_usage_beneath(int dirFd, const char* path, TreeUsage* usage);

// What the directory path beneath dirFd holds beneath it (the directory
// itself is not counted). False when it cannot be read; a folder further
// down that cannot be read is counted as itself alone. One directory is
// open at a time, however deep the tree.
[[nodiscard]] bool tree_usage_beneath(int dirFd, const char* path, TreeUsage* usage);

} // namespace platform
