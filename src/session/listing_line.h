// What a listing line is made from: what the listing shows alike for every
// entry, and the entry itself. The formatters of every dialect take these
// (listing.h, standard_listing.h), and the listing core hands them out.
#pragma once

#include "platform/file_status.h"
#include "platform/identity.h"

#include <ctime>
#include <string_view>

// What a listing shows alike for every entry.
struct ListingContext {
    // The listing's "now", for the six-month rule of the date column.
    std::time_t now = 0;
    // Whose permissions the facts show: the server's own.
    platform::Identity identity;
    // The session may change nothing.
    bool readOnly = false;
    // The dialect has APPE, and RNFR with RNTO.
    bool canAppend = false;
    bool canRename = false;
    // The name of the session's anonymous upload folder, when the listed
    // directory holds it; empty otherwise.
    std::string_view uploadFolderEntry;
};

// One entry as a listing line shows it.
struct ListingEntry {
    // As stored.
    std::string_view name;
    // The entry itself is a directory (a link to one is not).
    bool isDirectory = false;
    // Its status (a link's target's when that stays inside the root);
    // nullptr when it is not known.
    const platform::FileStatus* info = nullptr;
    // Names of its owner and group; empty when the system has none.
    std::string_view owner;
    std::string_view group;
    // The directory that holds it, for what may be deleted or renamed there;
    // nullptr when that lies outside the root or is not known.
    const platform::FileStatus* parent = nullptr;
};
