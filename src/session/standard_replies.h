// Every text of the standard dialect, in one place. Each reply line ends in
// CR LF; a multi-line reply opens with "NNN-" and closes with "NNN ".
#pragma once

#include <string_view>

inline constexpr std::string_view STD_END = "\r\n";

// Session loop and accept path.
inline constexpr std::string_view STD_BANNER = "220 Kavlune Ftp-Server ready.\r\n";
inline constexpr std::string_view STD_LOGIN_FIRST = "530 Please login with USER and PASS.\r\n";
inline constexpr std::string_view STD_UNKNOWN_COMMAND = "500 Unknown command.\r\n";
inline constexpr std::string_view STD_LINE_TOO_LONG = "500 Command line too long.\r\n";
inline constexpr std::string_view STD_TOO_MANY_USERS = "421 Too many users, try again later.\r\n";
inline constexpr std::string_view STD_LOGIN_TIMEOUT = "421 Login timeout, closing control connection.\r\n";
inline constexpr std::string_view STD_IDLE_TIMEOUT = "421 Idle timeout, closing control connection.\r\n";
inline constexpr std::string_view STD_TOO_MANY_FAILURES = "421 Too many failed logins, closing control connection.\r\n";
inline constexpr std::string_view STD_ADDRESS_BANNED = "421 Too many failed logins from your address, try again later.\r\n";
inline constexpr std::string_view STD_TOO_MANY_FROM_ADDRESS = "421 Too many connections from your address, try again later.\r\n";
inline constexpr std::string_view STD_ADDRESS_DENIED = "421 Service not available to your address.\r\n";

// Login and quit.
inline constexpr std::string_view STD_ALREADY_LOGGED_IN = "503 Already logged in.\r\n";
inline constexpr std::string_view STD_USER_NAME_REQUIRED = "501 User name required.\r\n";
inline constexpr std::string_view STD_PASSWORD_EXPECTED = "331 Password required.\r\n";
inline constexpr std::string_view STD_PASSWORD_REFUSED = "530 Login incorrect.\r\n";
inline constexpr std::string_view STD_LOGGED_IN = "230 Login successful.\r\n";
inline constexpr std::string_view STD_GOOD_BYE = "221 Goodbye.\r\n";
inline constexpr std::string_view STD_USER_FIRST = "503 Login with USER first.\r\n";
// Where the server lets clients log in only over a secured connection.
inline constexpr std::string_view STD_SECURED_FIRST = "530 Secure the connection with AUTH TLS first.\r\n";

// Paths and directories. {} is where the reply names a path.
inline constexpr std::string_view STD_CURRENT_DIR_PREFIX = "257 \"";
inline constexpr std::string_view STD_CURRENT_DIR_SUFFIX = "\" is the current directory.\r\n";
inline constexpr std::string_view STD_DIR_CHANGED = "250 Directory successfully changed.\r\n";
inline constexpr std::string_view STD_NO_SUCH_DIR = "550 Failed to change directory.\r\n";
inline constexpr std::string_view STD_DIR_CREATED = "257 \"{}\" created.\r\n";
inline constexpr std::string_view STD_DIR_REMOVED = "250 Directory removed.\r\n";
inline constexpr std::string_view STD_DIR_FAILED = "550 Directory operation failed.\r\n";
inline constexpr std::string_view STD_DIRNAME_REQUIRED = "501 Directory name required.\r\n";
inline constexpr std::string_view STD_FILE_DELETED = "250 File deleted.\r\n";
inline constexpr std::string_view STD_FILE_FAILED = "550 File not available.\r\n";
inline constexpr std::string_view STD_FILENAME_REQUIRED = "501 File name required.\r\n";

// Data connections and transfers.
inline constexpr std::string_view STD_PORT_REQUIRED = "501 Illegal PORT command.\r\n";
inline constexpr std::string_view STD_PORT_OK = "200 PORT command successful.\r\n";
inline constexpr std::string_view STD_OPENING_DATA = "150 Opening data connection.\r\n";
inline constexpr std::string_view STD_TRANSFER_DONE = "226 Transfer complete.\r\n";
inline constexpr std::string_view STD_CANT_OPEN_DATA = "425 Can't open data connection.\r\n";
inline constexpr std::string_view STD_TRANSFER_ABORTED = "426 Connection closed; transfer aborted.\r\n";
inline constexpr std::string_view STD_LOCAL_ERROR = "451 Local error in processing.\r\n";
inline constexpr std::string_view STD_DISK_FULL = "452 Insufficient storage space.\r\n";
// An upload (before it begins, or once it would cross) or MKD past the account's quota.
inline constexpr std::string_view STD_QUOTA_EXCEEDED = "452 Quota exceeded.\r\n";
inline constexpr std::string_view STD_ABORTED = "226 Abort successful.\r\n";
inline constexpr std::string_view STD_NO_TRANSFER = "226 No transfer to abort.\r\n";
inline constexpr std::string_view STD_TRANSFER_STATUS = "213 Transfer in progress, {}.\r\n";
inline constexpr std::string_view STD_RESTART = "350 Restarting at {}. Send STORE or RETRIEVE.\r\n";
inline constexpr std::string_view STD_RESTART_BAD = "501 REST needs a byte offset.\r\n";

// Passive mode and the extended forms of both modes (RFC 2428). {} is where
// the reply names the address and port.
inline constexpr std::string_view STD_PASSIVE = "227 Entering Passive Mode ({}).\r\n";
inline constexpr std::string_view STD_EXTENDED_PASSIVE = "229 Entering Extended Passive Mode (|||{}|)\r\n";
inline constexpr std::string_view STD_PASSIVE_IPV4_ONLY = "522 PASV is for IPv4 connections only, use EPSV.\r\n";
inline constexpr std::string_view STD_NO_PASSIVE_PORT = "425 No passive port is free.\r\n";
inline constexpr std::string_view STD_EPSV_ALL = "200 EPSV ALL ok.\r\n";
inline constexpr std::string_view STD_ONLY_EPSV = "503 Only EPSV may set up data connections after EPSV ALL.\r\n";
inline constexpr std::string_view STD_EPRT_OK = "200 EPRT command successful.\r\n";
inline constexpr std::string_view STD_EPRT_BAD = "501 Illegal EPRT command.\r\n";
inline constexpr std::string_view STD_PROTOCOL_NOT_SUPPORTED = "522 Network protocol not supported, use (1,2)\r\n";
// EPSV names the protocol of the control connection, the only one it listens on.
inline constexpr std::string_view STD_EPSV_IPV4_ONLY = "522 Network protocol not supported, use (1)\r\n";
inline constexpr std::string_view STD_EPSV_IPV6_ONLY = "522 Network protocol not supported, use (2)\r\n";

// Listings: MLSD lists directories only; MLST answers on the control
// connection, its one entry indented by a space between these two lines.
inline constexpr std::string_view STD_NOT_A_DIRECTORY = "501 Not a directory.\r\n";
inline constexpr std::string_view STD_MLST_FIRST = "250-Listing {}\r\n";
inline constexpr std::string_view STD_MLST_LAST = "250 End\r\n";

// Renames.
inline constexpr std::string_view STD_RENAME_READY = "350 Ready for RNTO.\r\n";
inline constexpr std::string_view STD_RENAME_DONE = "250 Rename successful.\r\n";
inline constexpr std::string_view STD_RENAME_FAILED = "550 Rename failed.\r\n";
inline constexpr std::string_view STD_RENAME_FIRST = "503 RNFR required first.\r\n";

// Facts of one file: SIZE and MDTM answer "213 <fact>".
inline constexpr std::string_view STD_FILE_FACT = "213 {}\r\n";
inline constexpr std::string_view STD_MFMT_BAD = "501 MFMT needs YYYYMMDDHHMMSS and a path.\r\n";

// Settings of the session.
inline constexpr std::string_view STD_NOOP = "200 NOOP ok.\r\n";
inline constexpr std::string_view STD_SYSTEM = "215 UNIX Type: L8\r\n";
inline constexpr std::string_view STD_TYPE_ASCII = "200 Switching to ASCII mode.\r\n";
inline constexpr std::string_view STD_TYPE_BINARY = "200 Switching to Binary mode.\r\n";
inline constexpr std::string_view STD_TYPE_BAD = "504 Type not supported.\r\n";
inline constexpr std::string_view STD_MODE_OK = "200 Mode set to S.\r\n";
inline constexpr std::string_view STD_MODE_BAD = "504 Only stream mode is supported.\r\n";
inline constexpr std::string_view STD_STRU_OK = "200 Structure set to F.\r\n";
inline constexpr std::string_view STD_STRU_BAD = "504 Only file structure is supported.\r\n";
inline constexpr std::string_view STD_UTF8_ON = "200 Always in UTF8 mode.\r\n";
inline constexpr std::string_view STD_OPTS_BAD = "501 Option not understood.\r\n";
inline constexpr std::string_view STD_MLST_FACTS = "200 MLST OPTS type;size;modify;perm;unique;\r\n";
inline constexpr std::string_view STD_ALLO = "202 No storage allocation necessary.\r\n";
inline constexpr std::string_view STD_ARGUMENT_REQUIRED = "501 Argument required.\r\n";

// TLS (RFC 4217): AUTH, PBSZ, PROT, CCC, and the refusal of a transfer in
// clear where the server requires data connections to be encrypted.
inline constexpr std::string_view STD_AUTH_NONE = "502 TLS is not available.\r\n";
inline constexpr std::string_view STD_AUTH_OK = "234 Proceed with the TLS handshake.\r\n";
inline constexpr std::string_view STD_AUTH_MECHANISM = "504 Only AUTH TLS (or AUTH SSL) is offered.\r\n";
inline constexpr std::string_view STD_AUTH_AGAIN = "503 The connection is secured already.\r\n";
inline constexpr std::string_view STD_AUTH_AFTER_LOGIN = "503 Send AUTH TLS before logging in.\r\n";
inline constexpr std::string_view STD_TLS_FIRST = "503 Secure the connection with AUTH TLS first.\r\n";
inline constexpr std::string_view STD_PBSZ_OK = "200 PBSZ=0\r\n";
inline constexpr std::string_view STD_PBSZ_FIRST = "503 Send PBSZ 0 first.\r\n";
inline constexpr std::string_view STD_PROT_PRIVATE = "200 PROT now Private.\r\n";
inline constexpr std::string_view STD_PROT_CLEAR = "200 PROT now Clear.\r\n";
inline constexpr std::string_view STD_PROT_UNSUPPORTED = "536 Only PROT C and PROT P are offered.\r\n";
inline constexpr std::string_view STD_PROT_BAD = "504 PROT needs C or P.\r\n";
inline constexpr std::string_view STD_CCC_REFUSED = "534 The control connection stays encrypted.\r\n";
inline constexpr std::string_view STD_DATA_SECURED_FIRST = "521 Data connections must be encrypted: send PROT P first.\r\n";

// Multi-line replies: first line, each item is indented by one space, last line.
inline constexpr std::string_view STD_FEAT_FIRST = "211-Features:\r\n";
inline constexpr std::string_view STD_FEAT_LAST = "211 End\r\n";
inline constexpr std::string_view STD_HELP_FIRST = "214-The following commands are recognized:\r\n";
inline constexpr std::string_view STD_HELP_LAST = "214 Help OK.\r\n";
inline constexpr std::string_view STD_STAT_FIRST = "211-Kavlune Ftp-Server status:\r\n";
inline constexpr std::string_view STD_STAT_LAST = "211 End of status.\r\n";
