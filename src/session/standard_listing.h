// The standard dialect's listing lines, as pure functions of an entry's
// status: the `ls -l` line of LIST, the bare name of NLST, the RFC 3659
// facts of MLSD and MLST, and the option tokens LIST takes before its path.
#pragma once

#include "platform/file_status.h"
#include "platform/identity.h"
#include "session/listing_line.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// A modification time at most this long ago (and not in the future) shows
// its time of day; anything else its year: half of a Gregorian year.
inline constexpr std::time_t SIX_MONTHS_SECONDS = 31556952 / 2;

// LIST and NLST: leading option tokens ("-a", "-la", "-A" ...) and the path
// after them. Names beginning with "." are listed only when a token has an
// "a" or "A" in it.
struct ListOptions {
    bool allNames = false;
    std::string_view path;
};
[[nodiscard]] ListOptions split_list_options(std::string_view argument);

// What identity may do with an entry of that status, read from its mode
// bits: the owner's, the group's or the others' three, whichever apply; the
// superuser reads and writes anything and searches what anyone may.
struct Access {
    bool read = false;
    bool write = false;
    bool search = false; // execute, for a file
};
[[nodiscard]] Access access_of(const platform::FileStatus& info, const platform::Identity& identity);

// "drwxr-xr-x": the type letter and the nine permission letters, with the
// set-user, set-group and sticky bits shown as ls shows them. out gets 10
// bytes, no terminator.
void format_mode(platform::FileMode mode, char* out);
// "Dec 22 11:48" for a time within six months before now, "Dec 22  2024"
// for an older one or one in the future; UTC. out gets 12 bytes (more for a
// year beyond 9999), no terminator; the count.
[[nodiscard]] std::size_t format_ls_date(char* out, std::time_t modified, std::time_t now);
// YYYYMMDDHHMMSS in UTC; empty for a time the calendar cannot show.
[[nodiscard]] std::string format_fact_time(std::time_t seconds);

// The RFC 3659 type of an entry: "cdir" for ".", "pdir" for "..", "dir",
// "file", and "OS.unix=slink" for a link shown as itself.
[[nodiscard]] std::string_view fact_type(const ListingEntry& entry);
// The RFC 3659 perm fact: what the session may do with the entry, from its
// mode bits, the directory that holds it, the commands of the dialect and
// whether the session is read-only. Files: a (APPE), d (DELE), f (RNFR), r
// (RETR), w (STOR). Directories: c (STOR in it), d (RMD), e (CWD), f (RNFR),
// l (LIST), m (MKD in it), p (DELE and RMD in it). The anonymous upload
// folder gets c and e alone, as far as its mode bits allow.
[[nodiscard]] std::string fact_perm(const ListingContext& context, const ListingEntry& entry);

// ListingFormatters of the standard dialect. Each writes one line ending in
// CR LF, NUL-terminated, into out (room bytes) and returns its length
// without the terminator; 0 when the entry's status is unknown (the entry is
// left out) or the line does not fit.
// "-rw-r--r-- 1 owner group 6 Dec 22 11:48 hello.txt": owner and group as
// given, or their numbers when no name is given.
[[nodiscard]] std::size_t format_ls_line(char* out, std::size_t room, const ListingContext& context,
                                         const ListingEntry& entry);
// "hello.txt": the name alone (it needs no status).
[[nodiscard]] std::size_t format_name_line(char* out, std::size_t room, const ListingContext& context,
                                           const ListingEntry& entry);
// "type=file;size=6;modify=20251222114800;perm=adfrw;unique=2049-1a2b; hello.txt":
// a directory has no size; unique is the device number, "-" and the inode
// number in hex.
[[nodiscard]] std::size_t format_facts_line(char* out, std::size_t room, const ListingContext& context,
                                            const ListingEntry& entry);
