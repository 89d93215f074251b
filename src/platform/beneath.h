// What the file calls of this layer share, and nothing outside the layer
// uses: names resolved beneath a directory descriptor with openat2(2), a
// name split into its opened parent and its last component, the share of a
// name for the moment of an operation on it, and the facts of an entry as a
// listing shows them.
#pragma once

#include "platform/descriptor.h"
#include "platform/file_share.h"
#include "platform/file_status.h"

#include <cstddef>
#include <sys/types.h>

namespace platform {

// openat2(2) of path beneath dirFd with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, flags (O_CLOEXEC always added) and, with O_CREAT or
// O_TMPFILE, mode; NO_FILE when refused (errno says why).
[[nodiscard]] int openat2_beneath(int dirFd, const char* path, int flags, mode_t mode);

// Opens path beneath the directory dirFd with open(2) flags (O_CLOEXEC is
// always added) and, with O_CREAT, the mode. Invalid when the name cannot be
// opened or would resolve outside dirFd.
[[nodiscard]] Descriptor open_beneath(int dirFd, const char* path, int flags, mode_t mode = 0);

// Splits path into its parent (opened beneath dirFd as a path-only directory
// descriptor) and its last component, which points into path. False when the
// parent cannot be opened or the last component is "." or "..", which name no
// entry of their own.
[[nodiscard]] bool open_parent(int dirFd, const char* path, Descriptor* parent, const char** name);

// Takes an exclusive share of the entry name in the folder parent, for the
// moment of an operation on it.
[[nodiscard]] ShareLock share_name_now(const Descriptor& parent, const char* name);

// Keeps only a regular file open, and notes its identity and size.
[[nodiscard]] bool check_regular(const Descriptor& fd, FileStatus* info);

// The facts of entry name of the directory parentFd, whose path beneath
// dirFd is the first parentLength bytes of parentPath: the entry's own
// status, or, for a symbolic link, its target's when the target resolves
// beneath dirFd. The link is resolved from dirFd, not from its directory,
// so a link into a sibling directory is followed like any other inside.
[[nodiscard]] bool entry_facts_at(int dirFd, int parentFd, const char* parentPath, std::size_t parentLength,
                                  const char* name, FileStatus* info);

} // namespace platform
