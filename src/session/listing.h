// The listings: what a listing command lists (its scope, settled before any
// data connection), the classic line format, and the core that LIST, NLST
// and MLSD share to send the lines (what each line is made from is in
// listing_line.h).
#pragma once

#include "platform/file.h"
#include "platform/directory_search.h"
#include "session/listing_line.h"
#include "session/paths.h"
#include "session/profile.h"

#include <cstddef>
#include <string>

// What a listing command lists, settled before the 150.
struct ListingScope {
    // The directory (or the one entry) beneath the session's root.
    char diskPath[DISK_PATH_SIZE] = {};
    // The directory's entries; empty for one entry.
    platform::DirectorySearch search;
    // The path names something other than a directory: its own line, under
    // its name as stored.
    bool oneEntry = false;
    std::string name;
    // The status of the directory or the one entry, and of its parent when
    // that lies inside the root.
    bool hasInfo = false;
    platform::FileStatus info {};
    bool hasParent = false;
    platform::FileStatus parentInfo {};
    // Names that begin with "." (other than "." and "..") are listed.
    bool dotFiles = true;
    // The directory's own ".." entry is listed (the classic listing below
    // the root).
    bool searchParent = false;
    // "." and ".." lead the listing with the facts above (MLSD's cdir and
    // pdir; ".." only below the root).
    bool selfEntries = false;
    // Each entry's status and owner are read.
    bool facts = false;
};

// The classic line: "d" for a directory itself, "f" for everything else
// (files, links, devices), the name, LF CR.
[[nodiscard]] std::size_t format_classic_listing_line(char* out, std::size_t room, const ListingContext& context,
                                                      const ListingEntry& entry);

// The classic scope: the current directory whatever the argument, every
// name but "." and, at the root, ".."; a directory that cannot be read
// lists as empty. Never refuses.
[[nodiscard]] bool classic_listing_scope(int slotIndex, char* argument, char* reply, ListingScope* scope);
// The standard scope of LIST and NLST: leading option tokens, then a path
// (the current directory when none): a directory lists its entries, "."
// and ".." never, names beginning with "." only after -a or -A; anything
// else lists its own line. False when the path names nothing that can be
// listed (the command answers 550 before any 150).
[[nodiscard]] bool standard_listing_scope(int slotIndex, char* argument, char* reply, ListingScope* scope);

// Sends the lines of scope, made by format, over a data connection of the
// slot and leaves the final reply in reply: 150, the lines, the data
// connection closed, then 226 (425 when it could not be made, 426 when it
// broke).
void send_listing(int slotIndex, ListingScope& scope, ListingFormatter format, char* reply);
