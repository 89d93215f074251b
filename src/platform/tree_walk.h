// The walk through a tree that both sides of the layer share
// (tree_usage_shared.cpp): each side reads one directory its own way. For
// the layer's own files only.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct TreeUsage;

namespace tree_walk {

// Each side's own: counts the entries of the directory path beneath dirFd
// into usage (an upload's temporary files left out, links not followed), and
// appends the paths of its folders to pending; false when it cannot be read.
bool count_directory(int dirFd, const std::string& path, TreeUsage* usage, std::vector<std::string>* pending);

} // namespace tree_walk

} // namespace platform
