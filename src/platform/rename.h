// Renames beneath one open directory (file.h says how names resolve).
#pragma once

namespace platform {

// Renames the entry from to to, both beneath dirFd (a link in either last
// component is the entry itself, never followed); an existing file to is
// replaced, a directory to is not. Refused while a transfer of this process
// has either open or is uploading to either name, and for a directory moved
// into itself.
[[nodiscard]] bool rename_beneath(int dirFd, const char* from, const char* to);

} // namespace platform
