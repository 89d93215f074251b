// The server's counters for monitoring, which the status endpoint shows:
// sessions by state, logins and their failures, bans, refused connections,
// and the bytes, transfers and failed transfers of each direction. Each is
// a relaxed atomic that any thread adds to at the moment the thing counted
// happens, never per byte, so counting costs a session nothing it could
// measure and nothing here ever waits.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Why a connection was turned away at accept (or before its session began).
enum class Refusal : std::uint8_t {
    MaxClients,     // every slot taken (max_clients)
    PerAddress,     // its address has max_clients_per_address sessions
    AccessRules,    // deny, or not in allow
    Banned,         // its address is banned after failed logins
    UntrustedProxy, // proxy_protocol is on and it is not a trusted proxy
    ProxyHeader,    // its PROXY header was malformed, late or missing
};
inline constexpr std::size_t REFUSAL_KINDS = 6;
// The label of each, in the order above.
inline constexpr std::array<std::string_view, REFUSAL_KINDS> REFUSAL_LABELS = {
    "max_clients", "per_address", "access_rules", "banned", "untrusted_proxy", "proxy_header"};

// RETR is a download; STOR and APPE are uploads.
enum class MetricDirection : std::uint8_t { Download = 0, Upload = 1 };

// A session has logged in; its session ends logged in.
void metrics_login_succeeded();
void metrics_logged_in_session_ended();
// A PASS was refused.
void metrics_login_failed();
// A failed login began a ban.
void metrics_ban_began();
void metrics_refused(Refusal why);
// A data connection was opened for a transfer command; it has closed.
void metrics_data_connection_opened();
void metrics_data_connection_closed();
// A file transfer that had sent its 150 has ended with reply (its code is
// the first three bytes) after moving bytes.
void metrics_transfer_ended(MetricDirection direction, std::uint64_t bytes, std::string_view reply);

// The transfer errors are counted by the reply's code, 400 to 599.
inline constexpr int METRIC_REPLY_FIRST = 400;
inline constexpr int METRIC_REPLY_LAST = 599;
inline constexpr std::size_t METRIC_REPLY_CODES = METRIC_REPLY_LAST - METRIC_REPLY_FIRST + 1;

// What the counters hold at one moment (each read on its own).
struct MetricsSnapshot {
    std::uint64_t loggedIn = 0;        // sessions logged in now
    std::uint64_t dataConnections = 0; // data connections open now
    std::uint64_t logins = 0;
    std::uint64_t loginFailures = 0;
    std::uint64_t bans = 0;
    std::array<std::uint64_t, REFUSAL_KINDS> refused{};
    std::array<std::uint64_t, 2> transfers{};
    std::array<std::uint64_t, 2> bytes{};
    std::array<std::array<std::uint64_t, METRIC_REPLY_CODES>, 2> errors{};
};
[[nodiscard]] MetricsSnapshot metrics_snapshot();
// Every counter back to 0 (at server start, before any session).
void metrics_reset();
