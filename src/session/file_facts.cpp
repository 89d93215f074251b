// SIZE, MDTM and MFMT: what a client asks about one file without a data
// connection (progress bars, resumes, kept timestamps), in the standard
// dialect. Sizes and times come from the file itself, beneath the session's
// root; times are UTC.
#include "platform/calendar.h"
#include "platform/file.h"
#include "session/commands.h"
#include "session/paths.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/standard_replies.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The regular file a name resolves to, or false.
bool regular_file(int slotIndex, const char* name, char* reply, platform::FileStatus* info)
{
    char diskPath[DISK_PATH_SIZE];
    const SessionState& state = session_state(slotIndex);
    return !argument_missing(name) && state.profile->resolveName(slotIndex, name, reply, diskPath) &&
           platform::stat_beneath(state.rootFd, diskPath, info) && platform::is_regular_file(*info);
}

// YYYYMMDDHHMMSS in UTC.
std::string utc_stamp(std::int64_t seconds)
{
    std::tm utc{};
    (void)platform::utc_calendar(seconds, &utc);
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
    // would pass the checks below once utc_seconds had counted it back.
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
    const std::int64_t value = platform::utc_seconds(&utc);
    // utc_seconds normalises 31 April into 1 May: refuse what does not read back.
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
    platform::FileStatus info {};
    if (!regular_file(slotIndex, argument, reply, &info)) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    reply_with_path(reply, STD_FILE_FACT, std::to_string(static_cast<unsigned long long>(platform::file_size(info))));
}

void cmd_mdtm(int slotIndex, char* argument, char* reply)
{
    platform::FileStatus info {};
    if (!regular_file(slotIndex, argument, reply, &info)) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    reply_with_path(reply, STD_FILE_FACT, utc_stamp(platform::file_modified(info)));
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
    platform::FileStatus info {};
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
