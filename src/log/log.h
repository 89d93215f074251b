// The activity log: every command, argument and reply of every session, the
// listing lines, logins and disconnections, the user count and the start
// time. Lines go to the operator's view (the console or the log list) in the
// order they are logged; nothing is written to a file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

struct LogClock {
    int hour;
    int minute;
    int second;
};

// The time of day printed in log lines: the UTC clock plus three hours, the
// hour kept within 0 to 23.
[[nodiscard]] LogClock log_clock();
[[nodiscard]] LogClock log_clock_at(std::time_t utcSeconds);

// Appends a line at the bottom of the view; nullptr appends an empty line.
// Callable from any thread, and never waits for another thread. A sink that
// takes lines from any thread (the console) is given the line at once; the
// window's log list belongs to the main thread, which is handed the lines
// other threads log in their order, a batch at a time (nothing is handed
// over once the server is stopping). At most platform::UI_PENDING_MAX lines
// wait for the main thread: the list keeps no more than that either.
void log_line(const char* text);
void log_line(std::string_view text);
// Appends two lines together, with no other thread's line between them: the
// same lines in the same order as two log_line calls, at the cost of one
// hand-over.
void log_lines(const char* first, const char* second);
// Empties the view (main thread).
void log_clear();

// How a log line is shown: the LF CR that closes a reply or a listing line is
// dropped, and every control becomes \xNN per byte, so that nothing a client
// sends can drive the operator's terminal or view: the C0 controls (bytes
// below 0x20) and 0x7f, the C1 controls as raw bytes (0x80 to 0x9f outside
// any UTF-8 character) and in their UTF-8 form (C2 80 to C2 9F). Every other
// UTF-8 character, and any other byte, is shown as it is.
[[nodiscard]] std::string log_display_text(std::string_view line);
// The same, appended to shown (which keeps its capacity from line to line).
void log_display_append(std::string& shown, std::string_view line);

// Log line formats.
inline constexpr const char* LOG_SERVER_STARTED = "Server Started at Time:%d:%d:%d";
inline constexpr const char* LOG_USERS_NUMBER = "Users Number = %d: Max = %d";
inline constexpr const char* LOG_CONNECTED = "%d:%d:%d >> - %s -  connected.";
inline constexpr const char* LOG_DISCONNECTED = "%d:%d:%d >> - %s -  disconnected.";
// A failed data connection, where the dialect shows no error box: what
// failed, and to or from which endpoint.
inline constexpr const char* LOG_DATA_CONNECT_FAILED = "Data connection to %s port %u failed: %s.";
inline constexpr const char* LOG_DATA_ACCEPT_FAILED = "Data connection on port %u failed: %s.";
// A connection to a passive port from another host than the client's.
inline constexpr const char* LOG_DATA_FOREIGN_REFUSED = "Data connection from %s to port %u refused: not the client's address.";
// TLS: a control connection's handshake that did not end in TLS (the
// client's address, why), a data connection refused because it did not
// resume its control connection's TLS session, and one whose handshake
// failed otherwise. A handshake that succeeds logs its version and suite
// as they are ("TLS 1.3 TLS_AES_256_GCM_SHA384").
inline constexpr const char* LOG_TLS_FAILED = "TLS handshake with %s failed: %s.";
inline constexpr const char* LOG_DATA_TLS_NOT_RESUMED =
    "Data connection from %s refused: it did not resume the control connection's TLS session.";
inline constexpr const char* LOG_DATA_TLS_FAILED = "TLS handshake of the data connection with %s failed: %s.";
// A connection to a passive port from a trusted proxy whose PROXY header
// did not come: the proxy, the port and what was wrong.
inline constexpr const char* LOG_DATA_PROXY_REFUSED = "Data connection from %s to port %u refused: %s.";
// A client turned away beyond max_clients: its address, the sessions in
// use and the maximum (at most once per address a second).
inline constexpr const char* LOG_REFUSED = "Refused %s: too many users (%d of %d)";
// The other clients turned away before their session begins, each with its
// address, under the same limit of once per address a second: the
// sessions its address has and max_clients_per_address; the access rules
// (allow, deny); a ban after failed logins; with proxy_protocol, a
// connection from an address not in trusted_proxies, and one whose PROXY
// header did not come (what was wrong with it).
inline constexpr const char* LOG_REFUSED_PER_ADDRESS = "Refused %s: too many connections from the address (%d of %d)";
inline constexpr const char* LOG_REFUSED_DENIED = "Refused %s: not allowed by the access rules";
inline constexpr const char* LOG_REFUSED_BANNED = "Refused %s: banned after failed logins";
inline constexpr const char* LOG_REFUSED_UNTRUSTED = "Refused %s: not a trusted proxy";
inline constexpr const char* LOG_REFUSED_PROXY_HEADER = "Refused %s: %s";
// A reload of the settings (SIGHUP): the new number of accounts, or why the
// old accounts were kept (the settings loader's line).
inline constexpr const char* LOG_ACCOUNTS_RELOADED = "Accounts Reloaded at Time:%d:%d:%d: Accounts = %d";
inline constexpr const char* LOG_RELOAD_REFUSED = "Reload Refused at Time:%d:%d:%d: %s";
// A reload that put the certificate and key of the settings in place for
// new handshakes: the certificate file.
inline constexpr const char* LOG_TLS_RELOADED = "TLS Reloaded at Time:%d:%d:%d: %s";
// The failed login that bans its address: the clock, the address (IPv4, or
// an IPv6 /64), how long the ban lasts and how many failures led to it. Its
// fixed words are for an administrator's tools to match.
inline constexpr const char* LOG_LOGIN_BAN = "Login Ban at Time:%d:%d:%d: %s for %d s after %d failed logins";
// An anonymous login, after its connected line: the clock, the login name,
// the client's address, then the password it gave (by custom its e-mail
// address), escaped, between double quotes.
inline constexpr const char* LOG_ANONYMOUS_LOGIN = "Anonymous Login at Time:%d:%d:%d: %s from %s, e-mail ";
// At start and reload, when the account hashes differ in cost: the warning
// and how long a verification at the costliest cost took.
inline constexpr const char* LOG_PASSWORD_COSTS_DIFFER = "Warning: %s (%lld ms)";
// Room for the longest formatted line (a 20-character user name and a clock).
inline constexpr int LOG_LINE_MAX = 300;
