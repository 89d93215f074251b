// What a directory and everything beneath it holds, on both sides of the
// layer: the folders still to read kept on a list, each read by the side's
// own count_directory (tree_usage.cpp, win32/tree_usage_win32.cpp).
#include "platform/tree_usage.h"

#include "platform/tree_walk.h"

#include <string>
#include <utility>
#include <vector>

namespace platform {

bool tree_usage_beneath(int dirFd, const char* path, TreeUsage* usage)
{
    std::vector<std::string> pending;
    TreeUsage counted;
    if (!tree_walk::count_directory(dirFd, path, &counted, &pending))
        return false;
    while (!pending.empty()) {
        const std::string next = std::move(pending.back());
        pending.pop_back();
        (void)tree_walk::count_directory(dirFd, next, &counted, &pending);
    }
    usage->bytes += counted.bytes;
    usage->entries += counted.entries;
    return true;
}

} // namespace platform
