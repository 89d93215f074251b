// Directories beneath one open directory (file.h says how names resolve):
// whether one exists, making one and removing one.
#pragma once

namespace platform {

// True when path names a directory beneath dirFd (a link to one inside
// dirFd counts).
[[nodiscard]] bool directory_exists_beneath(int dirFd, const char* path);

// Creates the directory path (mode 0777 less the umask); false when it
// exists, its parent does not, the name is refused, or an upload to that
// name is running.
[[nodiscard]] bool make_directory_beneath(int dirFd, const char* path);
// Removes the empty directory path; a link to a directory is not followed.
[[nodiscard]] bool remove_directory_beneath(int dirFd, const char* path);

} // namespace platform
