// Client names to local paths. A client names files with backslashes,
// relative to its current directory or, with a leading backslash, to the
// root. build_path turns a name into the local path text under rootDirectory
// by the text rules of the command set; disk_path_of then turns that text
// into the "/"-separated path relative to the root that every file operation
// uses beneath rootFd, where the kernel keeps it inside the root.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Room for a path relative to the root on disk, terminator included.
inline constexpr std::size_t DISK_PATH_SIZE = 4096;

// Writes the session's root directory followed by the name into out (a REPLY_BUFFER_SIZE
// buffer): a name that begins with a backslash is taken from the root, any
// other from the slot's current directory; one trailing backslash of the
// result is dropped. Refuses (false) a name with a ".." component, splitting
// at backslashes and slashes, and a result that does not fit.
[[nodiscard]] bool build_path(int slotIndex, const char* name, char* out);

// The part of a built path after root (the text that build_path put first), as a path relative to the
// root on disk: backslashes and slashes both separate, empty and "."
// components are dropped, and the root itself is ".". False when it does not
// fit in diskPathSize.
[[nodiscard]] bool disk_path_of(const char* builtPath, std::string_view root, char* diskPath,
                                std::size_t diskPathSize);

// True when a disk path from disk_path_of names the root itself.
[[nodiscard]] bool disk_path_is_root(const char* diskPath);

// The classic PWD reply ("257 Current directory is [\\dir]") and CWD, with
// its own rules for ".." (one up, refused at the root) and "." (the root).
void classic_current_dir_reply(int slotIndex, char* reply);
void classic_change_directory(int slotIndex, char* name, char* reply);

// Copies text into reply with path in place of its REPLY_PATH_MARK (a text
// without the mark is copied as it is).
void reply_with_path(char* reply, std::string_view text, std::string_view path);
// The same text as a string.
[[nodiscard]] std::string text_with_path(std::string_view text, std::string_view path);

// build_path and disk_path_of in one: out receives the built path,
// diskPath (DISK_PATH_SIZE) the path on disk.
[[nodiscard]] bool resolve_name(int slotIndex, const char* name, char* out, char* diskPath);
