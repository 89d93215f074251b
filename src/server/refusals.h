// Clients turned away before their session begins: the refusal sent to
// them, and the log line about them, which comes at most once per address
// in REFUSAL_LOG_INTERVAL_MS and for at most REFUSAL_LOG_ADDRESSES
// addresses in that time, so that a flood of connections cannot flood the
// log. Main thread only.
#pragma once

#include "platform/endpoint.h"
#include "platform/socket.h"
#include "session/metrics.h"

#include <string_view>

// A refused client is logged with its address at most once per address in
// this time, and for at most this many addresses in it, so that a flood of
// connections cannot flood the log.
inline constexpr int REFUSAL_LOG_INTERVAL_MS = 1000;
inline constexpr int REFUSAL_LOG_ADDRESSES = 32;

// Counts the refusal and logs line (already formatted, naming the address)
// when the address's refusals may be logged now.
void refusal_log(Refusal why, const platform::Endpoint& client, const char* line);
// True when a refusal of address is to be logged now; the table is updated.
[[nodiscard]] bool refusal_to_log(const platform::Endpoint& address);
// Sends the refusal (one of the dialect's texts; none when empty) and ends
// the connection, which the caller then closes.
void refuse_connection(const platform::Socket& client, std::string_view refusal);
// Forgets which addresses were logged (at server start).
void refusals_reset();
