// The standard dialect's virtual paths as text alone: absolute, with "/",
// the root being "/". A name is taken from the current directory (or from the
// root when it begins with "/"), "." and empty components are dropped, and
// ".." goes one up but never above the root. Pure functions, with nothing of
// a session: the path resolver (standard_paths.h) and the gate's rules
// (gate.h) resolve a client's name alike through them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest virtual path, without its terminator.
inline constexpr std::size_t VIRTUAL_PATH_MAX = 4095;

// The absolute, normalised virtual path of name seen from cwd (itself
// absolute and normalised); false when the result would exceed
// VIRTUAL_PATH_MAX.
[[nodiscard]] bool virtual_path_of(std::string_view cwd, std::string_view name, std::string* out);
// The path on disk relative to the root for a normalised virtual path: "/"
// is ".", "/a/b" is "a/b". False when it does not fit in diskPathSize.
[[nodiscard]] bool virtual_to_disk(std::string_view virtualPath, char* diskPath, std::size_t diskPathSize);
// A path as it stands between double quotes in a reply: each '"' doubled.
[[nodiscard]] std::string quote_virtual_path(std::string_view path);
