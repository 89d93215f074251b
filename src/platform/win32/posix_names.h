// The few POSIX names that the platform headers use and that mingw-w64's C
// library lacks, for the Windows side: the user and group numbers, the
// socket address length, and the file type and permission bits that
// describe an entry in a struct stat. The Windows side fills a struct stat
// from what Windows knows of an entry (a directory, a file, a reparse point
// shown as a link), so a listing reads the same fields on both platforms.
// Only the platform headers include this, and only on Windows.
#pragma once

#ifndef _WIN32
#error "posix_names.h belongs to the Windows side of the platform layer"
#endif

#include <climits>
#include <sys/stat.h>
#include <sys/types.h>

// The longest name of one entry, in bytes (Windows allows 255 UTF-16 units).
#ifndef NAME_MAX
#define NAME_MAX 255
#endif

// The type of struct stat's own st_uid and st_gid in mingw-w64's C library.
using uid_t = short;
using gid_t = short;
using socklen_t = int;

#include <ctime>
// The inverse of gmtime, which mingw-w64's C library calls _mkgmtime.
inline std::time_t timegm(std::tm* utc)
{
    return _mkgmtime(utc);
}

#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0xC000
#endif
#ifndef S_IFBLK
#define S_IFBLK 0x6000
#endif
#ifndef S_ISUID
#define S_ISUID 0x0800
#endif
#ifndef S_ISGID
#define S_ISGID 0x0400
#endif
#ifndef S_ISVTX
#define S_ISVTX 0x0200
#endif
#ifndef S_ISLNK
#define S_ISLNK(mode) (((mode) & S_IFMT) == S_IFLNK)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(mode) (((mode) & S_IFMT) == S_IFSOCK)
#endif
#ifndef S_ISBLK
#define S_ISBLK(mode) (((mode) & S_IFMT) == S_IFBLK)
#endif
#ifndef S_ISFIFO
#define S_ISFIFO(mode) (((mode) & S_IFMT) == S_IFIFO)
#endif
