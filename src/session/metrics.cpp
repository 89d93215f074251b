// The server's counters for monitoring.
#include "session/metrics.h"

#include <atomic>

namespace {

using Counter = std::atomic<std::uint64_t>;

Counter loggedIn{0};
Counter dataConnections{0};
Counter logins{0};
Counter loginFailures{0};
Counter bans{0};
std::array<Counter, REFUSAL_KINDS> refused{};
std::array<Counter, 2> transfers{};
std::array<Counter, 2> bytes{};
std::array<std::array<Counter, METRIC_REPLY_CODES>, 2> errors{};

void add(Counter& counter, std::uint64_t amount = 1)
{
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// A gauge lowered by what raised it; never below 0 if a reset came between.
void lower(Counter& counter)
{
    std::uint64_t value = counter.load(std::memory_order_relaxed);
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
    }
}

std::uint64_t read(const Counter& counter)
{
    return counter.load(std::memory_order_relaxed);
}

} // namespace

void metrics_login_succeeded()
{
    add(logins);
    add(loggedIn);
}

void metrics_logged_in_session_ended()
{
    lower(loggedIn);
}

void metrics_login_failed()
{
    add(loginFailures);
}

void metrics_ban_began()
{
    add(bans);
}

void metrics_refused(Refusal why)
{
    add(refused[static_cast<std::size_t>(why)]);
}

void metrics_data_connection_opened()
{
    add(dataConnections);
}

void metrics_data_connection_closed()
{
    lower(dataConnections);
}

void metrics_transfer_ended(MetricDirection direction, std::uint64_t moved, std::string_view reply)
{
    const auto side = static_cast<std::size_t>(direction);
    add(transfers[side]);
    add(bytes[side], moved);
    int code = 0;
    for (std::size_t i = 0; i < 3 && i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i)
        code = code * 10 + (reply[i] - '0');
    if (code >= METRIC_REPLY_FIRST && code <= METRIC_REPLY_LAST)
        add(errors[side][static_cast<std::size_t>(code - METRIC_REPLY_FIRST)]);
}

MetricsSnapshot metrics_snapshot()
{
    MetricsSnapshot snapshot;
    snapshot.loggedIn = read(loggedIn);
    snapshot.dataConnections = read(dataConnections);
    snapshot.logins = read(logins);
    snapshot.loginFailures = read(loginFailures);
    snapshot.bans = read(bans);
    for (std::size_t i = 0; i < REFUSAL_KINDS; ++i)
        snapshot.refused[i] = read(refused[i]);
    for (std::size_t side = 0; side < 2; ++side) {
        snapshot.transfers[side] = read(transfers[side]);
        snapshot.bytes[side] = read(bytes[side]);
        for (std::size_t code = 0; code < METRIC_REPLY_CODES; ++code)
            snapshot.errors[side][code] = read(errors[side][code]);
    }
    return snapshot;
}

void metrics_reset()
{
    for (Counter* counter : {&loggedIn, &dataConnections, &logins, &loginFailures, &bans})
        counter->store(0, std::memory_order_relaxed);
    for (Counter& counter : refused)
        counter.store(0, std::memory_order_relaxed);
    for (std::size_t side = 0; side < 2; ++side) {
        transfers[side].store(0, std::memory_order_relaxed);
        bytes[side].store(0, std::memory_order_relaxed);
        for (Counter& counter : errors[side])
            counter.store(0, std::memory_order_relaxed);
    }
}
