// The status endpoint (status_listen): the server's counters, in the
// OpenMetrics text format, over HTTP at /metrics, for a monitoring system
// to scrape. Read-only and without secrets: numbers of sessions, logins,
// bans, refusals and transfers, never a name, an address or a path.
//
// It runs on a thread of its own, which no session ever waits for, and
// serves one request at a time: each may be at most STATUS_REQUEST_MAX
// bytes and take at most STATUS_REQUEST_MS from its accept to the end of
// the answer, and at most STATUS_BACKLOG more connections wait their turn
// in the listener's queue. GET (or HEAD) /metrics is answered 200 with the
// text, any other path 404, another method 405, anything else 400; then
// the connection is closed.
#pragma once

#include "platform/endpoint.h"

#include <cstddef>
#include <string>

inline constexpr std::size_t STATUS_REQUEST_MAX = 8192;
inline constexpr int STATUS_REQUEST_MS = 2000;
inline constexpr int STATUS_BACKLOG = 8;
// How long accepting pauses when an accept finds the process out of
// descriptors, as the control listeners' does.
inline constexpr int STATUS_ACCEPT_PAUSE_MS = 500;
inline constexpr const char* STATUS_PATH = "/metrics";
inline constexpr const char* STATUS_CONTENT_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Main thread, at server start: listens on where and starts the endpoint's
// thread. False with errno set when the listener cannot be set up.
[[nodiscard]] bool status_start(const platform::Endpoint& where);
// Ends the thread (a request in hand is cut) and closes the listener.
void status_stop();
// The OpenMetrics text of the counters as they are now.
[[nodiscard]] std::string status_metrics_text();
