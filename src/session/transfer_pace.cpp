// The pace of a transfer: its units, its schedule and what STAT says of it.
#include "session/transfer_pace.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace {

// Beyond this a transfer's schedule lies further ahead than any wait of it
// (some thirty years), and the clock's arithmetic would overflow.
constexpr std::uint64_t SCHEDULE_SECONDS_MAX = 1'000'000'000;
// The rest of a second's bytes, times 10^9, stays within 64 bits.
static_assert(RATE_HIGHEST <= UINT64_MAX / 1'000'000'000u);

} // namespace

TransferPace::TransferPace(std::uint64_t rate) : rate_(rate), began_(platform::SteadyClock::now()) {}

std::size_t TransferPace::unit(std::size_t usual) const
{
    if (!limited())
        return usual;
    const std::uint64_t perUnit = rate_ * RATE_UNIT_MS / 1000;
    const std::uint64_t pages = std::max<std::uint64_t>(perUnit / RATE_UNIT_LEAST, 1);
    const std::uint64_t bytes = pages * RATE_UNIT_LEAST;
    return bytes < usual ? static_cast<std::size_t>(bytes) : usual;
}

platform::Deadline TransferPace::turn() const
{
    if (!limited())
        return platform::Deadline::after_ms(0);
    // Whole seconds, then the rest in nanoseconds: the rest is below the
    // rate, and rate × 10^9 fits in 64 bits for every valid rate.
    const std::uint64_t seconds = bytes_ / rate_;
    if (seconds > SCHEDULE_SECONDS_MAX)
        return platform::Deadline::never();
    const std::uint64_t nanos = (bytes_ % rate_) * 1'000'000'000u / rate_;
    return platform::Deadline::at_time(began_ + std::chrono::seconds(static_cast<long long>(seconds)) +
                                       std::chrono::nanoseconds(static_cast<long long>(nanos)));
}

std::string TransferPace::status() const
{
    const double seconds = std::chrono::duration<double>(platform::SteadyClock::now() - began_).count();
    const double perSecond = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
    char text[160];
    std::snprintf(text, sizeof text, "%llu bytes moved in %.3f s, %.0f bytes/s",
                  static_cast<unsigned long long>(bytes_), seconds, perSecond);
    std::string status(text);
    if (limited())
        status += ", limited to " + std::to_string(rate_) + " bytes/s";
    return status;
}
