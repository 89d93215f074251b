// Paths of the standard dialect: absolute virtual paths with "/", the root
// being "/". A client's name is taken from the current directory (or from
// the root when it begins with "/"), "." and empty components are dropped,
// and ".." goes one up but never above the root, all on the text; every file
// operation then resolves the result beneath the session's root descriptor,
// where the kernel keeps it inside.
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

// The standard dialect's NameResolver: out receives the virtual path,
// diskPath (DISK_PATH_SIZE) the path on disk beneath the session's root.
[[nodiscard]] bool standard_resolve_name(int slotIndex, const char* name, char* out, char* diskPath);
// PWD: 257 "<dir>" is the current directory.
void standard_current_dir_reply(int slotIndex, char* reply);
// CWD to name, which must be a directory beneath the root.
void standard_change_directory(int slotIndex, char* name, char* reply);
