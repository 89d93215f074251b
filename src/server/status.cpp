// The status endpoint: its thread, its HTTP and its OpenMetrics text.
#include "server/status.h"

#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "server/proxy_wait.h"
#include "session/address_table.h"
#include "session/metrics.h"
#include "session/slots.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

platform::Socket listener;
std::unique_ptr<platform::Event> stopEvent;
std::atomic<bool> stopping{false};
platform::Thread thread;
platform::SteadyClock::time_point startedAt;
// The connection being served, so that the stop can cut it.
std::mutex servingLock;
platform::SocketHandle serving = platform::NO_SOCKET;

constexpr std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                         "Content-Length: 12\r\nConnection: close\r\n\r\nBad request\n";
constexpr std::string_view TOO_LARGE = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                                       "charset=utf-8\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
                                       "Request too large\n";
constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                       "Content-Length: 10\r\nConnection: close\r\n\r\nNot found\n";
constexpr std::string_view NOT_ALLOWED = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: "
                                         "text/plain; charset=utf-8\r\nContent-Length: 19\r\nConnection: "
                                         "close\r\n\r\nMethod not allowed\n";

// One metric family: its TYPE, UNIT (when it has one) and HELP lines.
void family(std::string& out, const char* name, const char* type, const char* help, const char* unit = nullptr)
{
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    if (unit != nullptr) {
        out += "# UNIT ";
        out += name;
        out += ' ';
        out += unit;
        out += '\n';
    }
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += '\n';
}

// One sample: name, labels ("" for none, else `a="x",b="y"`), value.
void sample(std::string& out, const char* name, const std::string& labels, std::uint64_t value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

constexpr const char* DIRECTIONS[2] = {"download", "upload"};

std::string direction_label(std::size_t side)
{
    return std::string("direction=\"") + DIRECTIONS[side] + "\"";
}

// The answer to one request (its bytes up to the end of its head).
std::string answer(std::string_view request)
{
    while (request.substr(0, 2) == "\r\n")
        request.remove_prefix(2);
    const std::size_t lineEnd = request.find("\r\n");
    const std::string_view line = request.substr(0, lineEnd);
    const std::size_t firstSpace = line.find(' ');
    const std::size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos || line.substr(secondSpace + 1).substr(0, 7) != "HTTP/1.")
        return std::string(BAD_REQUEST);
    const std::string_view method = line.substr(0, firstSpace);
    std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    target = target.substr(0, target.find('?'));
    if (method != "GET" && method != "HEAD")
        return std::string(NOT_ALLOWED);
    if (target != STATUS_PATH)
        return std::string(NOT_FOUND);
    const std::string body = status_metrics_text();
    char head[256];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                  "Connection: close\r\n\r\n",
                  STATUS_CONTENT_TYPE, body.size());
    return method == "HEAD" ? std::string(head) : head + body;
}

// Reads one request's head and answers it, all within STATUS_REQUEST_MS.
void serve(platform::SocketHandle client)
{
    const platform::Deadline deadline = platform::Deadline::after_ms(STATUS_REQUEST_MS);
    char request[STATUS_REQUEST_MAX];
    std::size_t size = 0;
    for (;;) {
        const std::string_view seen(request, size);
        if (seen.find("\r\n\r\n") != std::string_view::npos)
            break;
        if (size == sizeof request) {
            (void)platform::socket_send_all(client, TOO_LARGE.data(), TOO_LARGE.size(), deadline.remaining_ms());
            return;
        }
        if (platform::wait_socket(client, platform::Direction::Read, deadline) != platform::WaitResult::Ready)
            return;
        const ssize_t received = platform::socket_receive(client, request + size, sizeof request - size);
        if (received < 0 && platform::socket_would_block())
            continue;
        if (received <= 0)
            return;
        size += static_cast<std::size_t>(received);
    }
    const std::string response = answer(std::string_view(request, size));
    const int left = deadline.remaining_ms();
    if (left > 0)
        (void)platform::socket_send_all(client, response.data(), response.size(), left);
}

// The listener as a connection a wait can watch: its input is a client
// waiting to be accepted.
class WaitingClients final : public platform::InputSource {
public:
    explicit WaitingClients(platform::SocketHandle socket) : socket_(socket) {}
    [[nodiscard]] platform::SocketHandle socket() const override { return socket_; }
    [[nodiscard]] std::size_t pending() const override { return 0; }
    [[nodiscard]] bool input_ready() override { return true; }

private:
    platform::SocketHandle socket_;
};

void status_thread(int)
{
    WaitingClients clients(listener.get());
    while (!stopping) {
        // The stop sets the event; a waiting client is the listener's input.
        if (platform::wait_event(*stopEvent, platform::Deadline::never(), platform::Watch{&clients, true}) !=
                platform::WaitResult::WatchedInput ||
            stopping)
            break;
        platform::Socket client = platform::socket_accept(listener.get(), nullptr, true);
        if (!client.valid()) {
            // Out of descriptors the listener stays readable: a pause, not a spin.
            if (!platform::socket_accept_transient())
                (void)stopEvent->wait_for(STATUS_ACCEPT_PAUSE_MS);
            continue;
        }
        {
            std::lock_guard lock(servingLock);
            if (stopping)
                break;
            serving = client.get();
        }
        serve(client.get());
        std::lock_guard lock(servingLock);
        serving = platform::NO_SOCKET;
    }
}

} // namespace

std::string status_metrics_text()
{
    const MetricsSnapshot counts = metrics_snapshot();
    const std::uint64_t total = userCount.load() > 0 ? static_cast<std::uint64_t>(userCount.load()) : 0;
    const std::uint64_t loggedIn = counts.loggedIn < total ? counts.loggedIn : total;
    const std::uint64_t moving = counts.dataConnections < loggedIn ? counts.dataConnections : loggedIn;
    std::string out;
    out.reserve(4096);
    family(out, "kavlune_sessions", "gauge",
           "Sessions by state: before login, logged in between transfers, with a data connection open.");
    sample(out, "kavlune_sessions", "state=\"login\"", total - loggedIn);
    sample(out, "kavlune_sessions", "state=\"logged_in\"", loggedIn - moving);
    sample(out, "kavlune_sessions", "state=\"transfer\"", moving);
    family(out, "kavlune_max_clients", "gauge", "The most sessions served at once (max_clients).");
    sample(out, "kavlune_max_clients", "", static_cast<std::uint64_t>(maxClients));
    family(out, "kavlune_proxy_header_waits", "gauge",
           "Connections from trusted proxies whose PROXY header is awaited.");
    sample(out, "kavlune_proxy_header_waits", "", static_cast<std::uint64_t>(proxy_waits_now()));
    family(out, "kavlune_logins", "counter", "Successful logins.");
    sample(out, "kavlune_logins_total", "", counts.logins);
    family(out, "kavlune_login_failures", "counter", "Refused PASS commands.");
    sample(out, "kavlune_login_failures_total", "", counts.loginFailures);
    family(out, "kavlune_login_bans", "counter", "Addresses banned after failed logins.");
    sample(out, "kavlune_login_bans_total", "", counts.bans);
    family(out, "kavlune_banned_addresses", "gauge", "Addresses banned now.");
    sample(out, "kavlune_banned_addresses", "",
           static_cast<std::uint64_t>(address_bans_in_force(platform::SteadyClock::now())));
    family(out, "kavlune_connections_refused", "counter", "Connections turned away before their session, by reason.");
    for (std::size_t i = 0; i < REFUSAL_KINDS; ++i)
        sample(out, "kavlune_connections_refused_total", "reason=\"" + std::string(REFUSAL_LABELS[i]) + "\"",
               counts.refused[i]);
    family(out, "kavlune_transfers", "counter", "File transfers begun (RETR: download; STOR, APPE: upload).");
    for (std::size_t side = 0; side < 2; ++side)
        sample(out, "kavlune_transfers_total", direction_label(side), counts.transfers[side]);
    family(out, "kavlune_transfer_bytes", "counter", "Bytes of files moved over data connections.", "bytes");
    for (std::size_t side = 0; side < 2; ++side)
        sample(out, "kavlune_transfer_bytes_total", direction_label(side), counts.bytes[side]);
    family(out, "kavlune_transfer_errors", "counter", "File transfers that did not end in 226, by their reply.");
    for (std::size_t side = 0; side < 2; ++side) {
        for (std::size_t code = 0; code < METRIC_REPLY_CODES; ++code) {
            if (counts.errors[side][code] != 0)
                sample(out, "kavlune_transfer_errors_total",
                       direction_label(side) + ",reply=\"" + std::to_string(METRIC_REPLY_FIRST + code) + "\"",
                       counts.errors[side][code]);
        }
    }
    family(out, "kavlune_uptime_seconds", "gauge", "Time since the server started.", "seconds");
    char uptime[64];
    std::snprintf(uptime, sizeof uptime, "kavlune_uptime_seconds %.3f\n",
                  std::chrono::duration<double>(platform::SteadyClock::now() - startedAt).count());
    out += uptime;
    out += "# EOF\n";
    return out;
}

bool status_start(const platform::Endpoint& where)
{
    startedAt = platform::SteadyClock::now();
    stopping = false;
    stopEvent = platform::event_create("status");
    listener = platform::socket_create_tcp(where.family());
    if (!stopEvent || !listener.valid())
        return false;
    (void)platform::socket_set_reuse_address(listener.get());
    if (where.family() == platform::Endpoint::Family::IPv6)
        (void)platform::socket_set_v6_only(listener.get(), true);
    if (!platform::socket_bind(listener.get(), where) || !platform::socket_listen(listener.get(), STATUS_BACKLOG) ||
        !platform::socket_set_non_blocking(listener.get(), true)) {
        const int error = errno;
        listener.close();
        errno = error;
        return false;
    }
    if (!thread.start(status_thread, 0)) {
        const int error = errno;
        listener.close();
        errno = error != 0 ? error : EAGAIN;
        return false;
    }
    return true;
}

void status_stop()
{
    if (!thread.joinable()) {
        listener.close();
        return;
    }
    {
        std::lock_guard lock(servingLock);
        stopping = true;
        platform::socket_shutdown_failok(serving);
    }
    stopEvent->set();
    thread.join();
    listener.close();
    stopEvent.reset();
}
