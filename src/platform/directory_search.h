// Reading one directory beneath an open directory (file.h says how names
// resolve), with what a listing shows of each entry.
#pragma once

#include "platform/file_status.h"

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The entries of one directory, read at once and handed out in byte order of
// their names, "." and ".." included; the temporary files of uploads (names
// that begin with UPLOAD_TEMPORARY_PREFIX) are left out.
class DirectorySearch {
public:
    struct Entry {
        std::string name;
        bool isDirectory; // a directory itself; a link to one is not
        // Read only when asked for: what entry_facts_beneath shows of the
        // entry. False when it could not be read (it went meanwhile), and
        // always for "." and "..", which describe directories the caller
        // knows better (".." of the root lies outside it).
        bool hasFacts = false;
        FileStatus facts {};
    };
    enum class Facts { Skip, Read };

    DirectorySearch() = default;
    // Reads the directory path beneath dirFd; empty when it cannot be read.
    DirectorySearch(int dirFd, const char* path, Facts facts = Facts::Skip) { (void)read(dirFd, path, facts); }
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;

    // Reads the directory path beneath dirFd in place of what the search
    // held, with each entry's facts when asked; false (and empty) when it
    // cannot be read.
    [[nodiscard]] bool read(int dirFd, const char* path, Facts facts = Facts::Skip);

    // The next entry, or nullptr after the last.
    [[nodiscard]] const Entry* next();

private:
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

} // namespace platform
