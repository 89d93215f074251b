// Paths of the standard dialect: absolute virtual paths with "/", the root
// being "/". A client's name is taken from the current directory (or from
// the root when it begins with "/"), "." and empty components are dropped,
// and ".." goes one up but never above the root, all on the text; every file
// operation then resolves the result beneath the session's root descriptor,
// where the kernel keeps it inside.
#pragma once

#include "session/virtual_path.h"

// The standard dialect's NameResolver: out receives the virtual path,
// diskPath (DISK_PATH_SIZE) the path on disk beneath the session's root.
[[nodiscard]] bool standard_resolve_name(int slotIndex, const char* name, char* out, char* diskPath);
// PWD: 257 "<dir>" is the current directory.
void standard_current_dir_reply(int slotIndex, char* reply);
// CWD to name, which must be a directory beneath the root.
void standard_change_directory(int slotIndex, char* name, char* reply);
