// Every reply the server sends, in one place. Each is a three-digit code, a
// space and a message, closed by LF then CR (the server's own line ending,
// not CR LF). Handlers copy one of these into the reply buffer, or, for the
// current directory, format it there.
#pragma once

#include <string_view>

// The ending every reply and listing line carries.
inline constexpr std::string_view REPLY_END = "\n\r";

// Session loop.
inline constexpr std::string_view REPLY_BANNER =
    "220 Kavlune Ftp-Server(v.0.5r) on line. Ready to execute You commands...\n\r";
inline constexpr std::string_view REPLY_LOGIN_FIRST = "530 User name required first or \"quit\".\n\r";
inline constexpr std::string_view REPLY_UNKNOWN_COMMAND = "500 Unknown command.\n\r";
inline constexpr std::string_view REPLY_LINE_TOO_LONG = "500 Command line too long.\n\r";
inline constexpr std::string_view REPLY_LOGIN_TIMEOUT = "421 Login time is over. Closing connection.\n\r";
inline constexpr std::string_view REPLY_IDLE_TIMEOUT = "421 Idle too long. Closing connection.\n\r";
inline constexpr std::string_view REPLY_TOO_MANY_FAILURES = "421 Too many failed logins. Closing connection.\n\r";

// Accept path.
inline constexpr std::string_view REPLY_TOO_MANY_USERS = "410 Connection number is used up. Try later.\n\r";

// Login and quit.
inline constexpr std::string_view REPLY_ALREADY_LOGGED_IN = "125 You are already logged in.\n\r";
inline constexpr std::string_view REPLY_USER_NAME_REQUIRED = "530 User name required.\n\r";
inline constexpr std::string_view REPLY_PASSWORD_EXPECTED = "331 User name's been done. Password expected next.\n\r";
inline constexpr std::string_view REPLY_PASSWORD_REFUSED = "530 Password required. Access denied.\n\r";
inline constexpr std::string_view REPLY_LOGGED_IN = "230 Password's been accepted. You're logged in.\n\r";
inline constexpr std::string_view REPLY_GOOD_BYE = "221 Good bye.\n\r";

// Paths and directories. The current-directory reply is the prefix, then
// currentDir, then the suffix.
inline constexpr std::string_view REPLY_CURRENT_DIR_PREFIX = "257 Current directory is [";
inline constexpr std::string_view REPLY_CURRENT_DIR_SUFFIX = "]\n\r";
inline constexpr std::string_view REPLY_DIR_CHANGED = "250 Directory changed.\n\r";
inline constexpr std::string_view REPLY_NO_SUCH_DIR = "550 No such directory.\n\r";
inline constexpr std::string_view REPLY_DIR_CREATED = "257 Directory created.\n\r";
inline constexpr std::string_view REPLY_DIR_REMOVED = "250 Directory removed.\n\r";
inline constexpr std::string_view REPLY_DIR_FAILED = "450 Operation with directory faild.\n\r";
inline constexpr std::string_view REPLY_DIRNAME_REQUIRED = "501 Dirname required.\n\r";
inline constexpr std::string_view REPLY_FILE_DELETED = "250 File deleted.\n\r";
inline constexpr std::string_view REPLY_FILE_FAILED = "450 Operation with file faild.\n\r";
inline constexpr std::string_view REPLY_FILENAME_REQUIRED = "501 Filename required.\n\r";

// Data connection and transfers.
inline constexpr std::string_view REPLY_PORT_REQUIRED = "501 Port required.\n\r";
inline constexpr std::string_view REPLY_PORT_OK = "200 \"port\" command successful.\n\r";
inline constexpr std::string_view REPLY_OPENING_DATA = "150 Creating data stream.\n\r";
inline constexpr std::string_view REPLY_TRANSFER_DONE = "226 Transfer finished.\n\r";
inline constexpr std::string_view REPLY_CANT_OPEN_DATA = "425 Can't open data connection.\n\r";
inline constexpr std::string_view REPLY_TRANSFER_ABORTED = "426 Connection closed; transfer aborted.\n\r";
inline constexpr std::string_view REPLY_LOCAL_ERROR = "451 Local error in processing.\n\r";

// Error box texts shown to the operator.
inline constexpr std::string_view ERROR_STARTUP = "'WSAStartup' error.\n Application failed";
inline constexpr std::string_view ERROR_SOCKET = "'socket' error.\n Application failed";
// LIST's own variant: a slash and the letter n where the others break the line.
inline constexpr std::string_view ERROR_SOCKET_LIST = "'socket' error./n Application failed";
inline constexpr std::string_view ERROR_BIND = "'bind' error.\n Application failed";
inline constexpr std::string_view ERROR_LISTEN = "'listen' error.\n Application failed";
inline constexpr std::string_view ERROR_SELECT_LISTENER = "'WSAAsyncSelect' error. Application failed";
inline constexpr std::string_view ERROR_ACCEPT = "'accept' error.\n Application failed";
inline constexpr std::string_view ERROR_CONNECT = "'connect' error.\n Application failed";
