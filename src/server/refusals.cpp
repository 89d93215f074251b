// Refused clients: what they are sent and the rate-limited log line.
#include "server/refusals.h"

#include "log/log.h"
#include "platform/deadline.h"

#include <array>
#include <chrono>

namespace {

// The addresses whose refusal was logged lately: an address is logged again
// once REFUSAL_LOG_INTERVAL_MS have passed, and a refusal that finds every
// entry taken within that time is not logged.
struct RefusalLogged {
    platform::Endpoint address;
    platform::SteadyClock::time_point at;
    bool used = false;
};
std::array<RefusalLogged, REFUSAL_LOG_ADDRESSES> refusalsLogged;

} // namespace

bool refusal_to_log(const platform::Endpoint& address)
{
    const platform::SteadyClock::time_point now = platform::SteadyClock::now();
    const auto interval = std::chrono::milliseconds(REFUSAL_LOG_INTERVAL_MS);
    RefusalLogged* vacant = nullptr;
    for (RefusalLogged& entry : refusalsLogged) {
        const bool fresh = entry.used && now - entry.at < interval;
        if (fresh && entry.address.same_host(address))
            return false;
        if (!fresh && vacant == nullptr)
            vacant = &entry;
    }
    if (vacant == nullptr)
        return false;
    *vacant = RefusalLogged{address, now, true};
    return true;
}

void refusal_log(Refusal why, const platform::Endpoint& client, const char* line)
{
    metrics_refused(why);
    if (refusal_to_log(client))
        log_line(line);
}

void refuse_connection(const platform::Socket& client, std::string_view refusal)
{
    // A fresh connection takes these few bytes at once; a client that
    // somehow has no room is not waited for.
    if (!refusal.empty())
        (void)platform::socket_send_all(client.get(), refusal.data(), refusal.size(), 0);
    platform::socket_shutdown_failok(client.get());
}

void refusals_reset()
{
    refusalsLogged.fill(RefusalLogged{});
}
