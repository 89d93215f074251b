// SIZE, MDTM and MFMT: what a client asks about one file without a data
// connection (progress bars, resumes, kept timestamps), and RNFR/RNTO, in
// the standard dialect. Sizes and times come from the file itself, beneath
// the session's root; times are UTC.
#include "platform/file.h"
#include "platform/tree_usage.h"
#include "session/commands.h"
#include "session/paths.h"
#include "session/quota.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/standard_replies.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

// The regular file a name resolves to, or false.
bool regular_file(int slotIndex, const char* name, char* reply, struct stat* info)
{
    char diskPath[DISK_PATH_SIZE];
    const SessionState& state = session_state(slotIndex);
    return !argument_missing(name) && state.profile->resolveName(slotIndex, name, reply, diskPath) &&
           platform::stat_beneath(state.rootFd, diskPath, info) && S_ISREG(info->st_mode);
}

// YYYYMMDDHHMMSS in UTC.
std::string utc_stamp(std::time_t seconds)
{
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// YYYYMMDDHHMMSS (UTC) to seconds since the epoch; false when it is not a
// valid time of that form.
bool parse_stamp(std::string_view text, std::int64_t* seconds)
{
    // Digits only: from_chars would take a sign, and "10-5" for ten to five
    // would pass the checks below once timegm had counted it back.
    if (text.size() != 14 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int fields[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        const char* begin = text.data() + at;
        const char* end = begin + widths[i];
        if (std::from_chars(begin, end, fields[i]).ptr != end)
            return false;
        at += static_cast<std::size_t>(widths[i]);
    }
    std::tm utc{};
    utc.tm_year = fields[0] - 1900;
    utc.tm_mon = fields[1] - 1;
    utc.tm_mday = fields[2];
    utc.tm_hour = fields[3];
    utc.tm_min = fields[4];
    utc.tm_sec = fields[5];
    if (fields[1] < 1 || fields[1] > 12 || fields[2] < 1 || fields[2] > 31 || fields[3] > 23 || fields[4] > 59 ||
        fields[5] > 60)
        return false;
    const std::time_t value = timegm(&utc);
    // timegm normalises 31 April into 1 May: refuse what does not read back.
    if (utc.tm_mday != fields[2] || utc.tm_mon != fields[1] - 1)
        return false;
    *seconds = value;
    return true;
}

// MFMT's argument up to its first space as a time (in *seconds): where the
// space is, or npos when the argument is not of that form.
std::size_t mfmt_time_end(const char* argument, std::int64_t* seconds)
{
    const char* space = argument != nullptr ? std::strchr(argument, ' ') : nullptr;
    if (space == nullptr)
        return std::string_view::npos;
    const auto end = static_cast<std::size_t>(space - argument);
    return parse_stamp(std::string_view(argument, end), seconds) ? end : std::string_view::npos;
}

} // namespace

bool mfmt_argument_valid(const char* argument)
{
    std::int64_t seconds = 0;
    return mfmt_time_end(argument, &seconds) != std::string_view::npos;
}

void cmd_size(int slotIndex, char* argument, char* reply)
{
    struct stat info {};
    if (!regular_file(slotIndex, argument, reply, &info)) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    reply_with_path(reply, STD_FILE_FACT, std::to_string(static_cast<unsigned long long>(info.st_size)));
}

void cmd_mdtm(int slotIndex, char* argument, char* reply)
{
    struct stat info {};
    if (!regular_file(slotIndex, argument, reply, &info)) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    reply_with_path(reply, STD_FILE_FACT, utc_stamp(info.st_mtim.tv_sec));
}

// MFMT YYYYMMDDHHMMSS path: sets the file's modification time.
void cmd_mfmt(int slotIndex, char* argument, char* reply)
{
    const SessionState& state = session_state(slotIndex);
    std::int64_t seconds = 0;
    const std::size_t timeEnd = mfmt_time_end(argument, &seconds);
    if (timeEnd == std::string_view::npos) {
        reply_set(reply, STD_MFMT_BAD);
        return;
    }
    argument[timeEnd] = '\0';
    char* name = argument + timeEnd + 1;
    struct stat info {};
    char diskPath[DISK_PATH_SIZE];
    if (!regular_file(slotIndex, name, reply, &info) ||
        !state.profile->resolveName(slotIndex, name, reply, diskPath) ||
        !platform::set_modified_beneath(state.rootFd, diskPath, seconds)) {
        reply_set(reply, state.profile->replies.fileFailed);
        return;
    }
    std::string text = "213 Modify=" + std::string(argument) + "; " + reply + std::string(STD_END);
    reply_set(reply, text);
}

void cmd_rnfr(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    char diskPath[DISK_PATH_SIZE];
    if (argument_missing(argument) ||
        !state.profile->resolveName(slotIndex, argument, reply, diskPath) || disk_path_is_root(diskPath) ||
        !platform::path_exists_beneath(state.rootFd, diskPath)) {
        reply_set(reply, STD_FILE_FAILED);
        return;
    }
    state.renameFrom = diskPath;
    reply_set(reply, STD_RENAME_READY);
}

void cmd_rnto(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    // The gate lets RNTO through only right after RNFR's 350, which left the
    // source; without one there is nothing to rename.
    if (state.renameFrom.empty()) {
        reply_set(reply, STD_RENAME_FIRST);
        return;
    }
    const std::string from = std::move(state.renameFrom);
    state.renameFrom.clear();
    char diskPath[DISK_PATH_SIZE];
    if (argument_missing(argument) || !state.profile->resolveName(slotIndex, argument, reply, diskPath) ||
        disk_path_is_root(diskPath)) {
        reply_set(reply, STD_RENAME_FAILED);
        return;
    }
    // What the rename changes in the quotas: the entry moves from what the
    // accountants of its old place hold to what those of the new one hold
    // (the same ones, unless a root with a quota lies between them), and a
    // file it replaces is gone.
    const bool itself = from == diskPath;
    const bool across = !itself && quota_tracks_differently(state.quota, from.c_str(), diskPath);
    platform::TreeUsage moved;
    if (across && !platform::entry_usage_beneath(state.rootFd, from.c_str(), &moved))
        moved = {};
    const platform::TreeUsage replaced =
        itself ? platform::TreeUsage{} : quota_measure(state.quota, state.rootFd, diskPath);
    if (!platform::rename_beneath(state.rootFd, from.c_str(), diskPath)) {
        reply_set(reply, STD_RENAME_FAILED);
        return;
    }
    const auto count = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
    if (moved.entries != 0) {
        QuotaChange(state.quota, from.c_str()).done(-count(moved.bytes), -count(moved.entries));
        QuotaChange(state.quota, diskPath).done(count(moved.bytes), count(moved.entries));
    }
    if (replaced.entries != 0)
        QuotaChange(state.quota, diskPath).done(-count(replaced.bytes), -count(replaced.entries));
    reply_set(reply, STD_RENAME_DONE);
}
