// The server's replies as a client must see them, byte for byte, written out
// here independently of the server's own constants.
#pragma once

#include <cstddef>
#include <string>

namespace kt::reply {

inline const std::string BANNER = "220 Kavlune Ftp-Server(v.0.5r) on line. Ready to execute You commands...\n\r";
inline const std::string LOGIN_FIRST = "530 User name required first or \"quit\".\n\r";
inline const std::string UNKNOWN = "500 Unknown command.\n\r";
inline const std::string TOO_MANY = "410 Connection number is used up. Try later.\n\r";
inline const std::string ALREADY = "125 You are already logged in.\n\r";
inline const std::string NAME_REQUIRED = "530 User name required.\n\r";
inline const std::string PASSWORD_EXPECTED = "331 User name's been done. Password expected next.\n\r";
inline const std::string REFUSED = "530 Password required. Access denied.\n\r";
inline const std::string LOGGED_IN = "230 Password's been accepted. You're logged in.\n\r";
inline const std::string GOOD_BYE = "221 Good bye.\n\r";
inline const std::string LINE_TOO_LONG = "500 Command line too long.\n\r";
inline const std::string LOGIN_TIMEOUT = "421 Login time is over. Closing connection.\n\r";
inline const std::string IDLE_TIMEOUT = "421 Idle too long. Closing connection.\n\r";
inline const std::string TOO_MANY_FAILURES = "421 Too many failed logins. Closing connection.\n\r";

// Directories, data connections and transfers.
inline const std::string DIR_CHANGED = "250 Directory changed.\n\r";
inline const std::string NO_SUCH_DIR = "550 No such directory.\n\r";
inline const std::string DIR_CREATED = "257 Directory created.\n\r";
inline const std::string DIR_REMOVED = "250 Directory removed.\n\r";
inline const std::string DIR_FAILED = "450 Operation with directory faild.\n\r";
inline const std::string DIRNAME_REQUIRED = "501 Dirname required.\n\r";
inline const std::string FILE_DELETED = "250 File deleted.\n\r";
inline const std::string FILE_FAILED = "450 Operation with file faild.\n\r";
inline const std::string FILENAME_REQUIRED = "501 Filename required.\n\r";

inline const std::string PORT_OK = "200 \"port\" command successful.\n\r";
inline const std::string PORT_REQUIRED = "501 Port required.\n\r";
inline const std::string OPENING_DATA = "150 Creating data stream.\n\r";
inline const std::string TRANSFER_DONE = "226 Transfer finished.\n\r";
inline const std::string CANT_OPEN_DATA = "425 Can't open data connection.\n\r";
inline const std::string TRANSFER_ABORTED = "426 Connection closed; transfer aborted.\n\r";
inline const std::string LOCAL_ERROR = "451 Local error in processing.\n\r";

// PWD's reply for a current directory, written plainly (one backslash is one).
inline std::string current_dir(const std::string& dir)
{
    return "257 Current directory is [" + dir + "]\n\r";
}

} // namespace kt::reply

// The console log as the operator reads it: one line per log line, a reply
// without its closing LF CR. CLOCK stands for the log clock in a line.
namespace kt::console {

inline const std::string CLOCK = "{clock}";
inline const std::string START = "Server Started at Time:" + CLOCK;

inline std::string users_number(int count)
{
    return "Users Number = " + std::to_string(count) + ": Max = 5";
}

inline std::string connected(const std::string& name)
{
    return CLOCK + " >> - " + name + " -  connected.";
}

inline std::string disconnected(const std::string& name)
{
    return CLOCK + " >> - " + name + " -  disconnected.";
}

// A reply (or a listing line) as its log line shows it: without the LF CR.
inline std::string shown(const std::string& reply)
{
    const std::string end = "\n\r";
    if (reply.size() >= end.size() && reply.compare(reply.size() - end.size(), end.size(), end) == 0)
        return reply.substr(0, reply.size() - end.size());
    return reply;
}

// Reads h:m:s at *at: three plain decimal numbers of one or two digits,
// without leading zeros, as the log clock prints them.
inline bool read_clock(const std::string& text, std::size_t* at)
{
    for (int field = 0; field < 3; ++field) {
        if (field > 0) {
            if (*at >= text.size() || text[*at] != ':')
                return false;
            ++*at;
        }
        const std::size_t start = *at;
        while (*at < text.size() && *at - start < 2 && text[*at] >= '0' && text[*at] <= '9')
            ++*at;
        if (*at == start || (*at - start == 2 && text[start] == '0'))
            return false;
    }
    return true;
}

// True when line reads as pattern, each CLOCK in it standing for the log
// clock and everything else matching exactly.
inline bool matches(const std::string& line, const std::string& pattern)
{
    std::size_t at = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t clock = pattern.find(CLOCK, from);
        const std::size_t length = clock == std::string::npos ? pattern.size() - from : clock - from;
        if (line.compare(at, length, pattern, from, length) != 0)
            return false;
        at += length;
        if (clock == std::string::npos)
            return at == line.size();
        if (!read_clock(line, &at))
            return false;
        from = clock + CLOCK.size();
    }
}

} // namespace kt::console
