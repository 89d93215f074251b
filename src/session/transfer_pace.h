// The pace of one transfer: what it has moved since its data connection was
// made, and, when the session's account has a bandwidth limit for its
// direction (max_download_rate, max_upload_rate), when its next unit may
// move. A limited transfer moves a unit, then waits until the bytes so far
// would have taken at the rate, counted from its start: the schedule is
// absolute, so a pause that ends late is made up by a shorter next one and
// the rate holds over the whole transfer. The wait sits between the units of
// the transfer loop, above the transport, so it paces a transfer whatever
// its transport; it watches the control connection as every wait of a
// transfer does (transfer_wait_turn in data_connection.h).
#pragma once

#include "platform/deadline.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A rate is 0 (no limit) or from RATE_LOWEST to RATE_HIGHEST bytes per second.
// The lowest moves two of the smallest units a second, so that one unit
// more or less is within 5 % of what ten seconds move.
inline constexpr std::uint64_t RATE_LOWEST = 8192;
// 10 GB/s, faster than any one connection here; the schedule's arithmetic
// stays exact in 64 bits below it.
inline constexpr std::uint64_t RATE_HIGHEST = 10'000'000'000;
// A limited transfer moves what its rate allows in this time per unit. Each
// unit costs a wake-up, and after a pause its bytes meet cold caches: with
// units of 50 ms a download at 1 MB/s took eleven times the server's CPU
// per byte of one at full speed, with 200 ms three to seven times; from
// 1 MiB units on, the same (docs/performance.md). Short enough that a unit
// is 2 % of what ten seconds move.
inline constexpr int RATE_UNIT_MS = 200;
// The smallest unit, one page; units are whole pages.
inline constexpr std::size_t RATE_UNIT_LEAST = 4096;

class TransferPace {
public:
    // A transfer that starts now, limited to rate bytes per second (0: no limit).
    explicit TransferPace(std::uint64_t rate);

    [[nodiscard]] bool limited() const { return rate_ != 0; }
    // The limit, bytes per second; 0 for none.
    [[nodiscard]] std::uint64_t rate() const { return rate_; }
    // The most one unit may move: usual without a limit, else what the rate
    // moves in RATE_UNIT_MS, in whole pages, from RATE_UNIT_LEAST to usual.
    [[nodiscard]] std::size_t unit(std::size_t usual) const;
    // The transfer has moved bytes more.
    void moved(std::uint64_t bytes) { bytes_ += bytes; }
    // What it has moved since its start.
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
    // When the next unit may move: the start plus what the bytes so far take
    // at the rate. A deadline that has passed already without a limit.
    [[nodiscard]] platform::Deadline turn() const;
    // What STAT shows of the transfer: "1048576 bytes moved in 2.097 s,
    // 500022 bytes/s", then ", limited to 500000 bytes/s" where it is.
    [[nodiscard]] std::string status() const;

private:
    std::uint64_t rate_;
    std::uint64_t bytes_ = 0;
    platform::SteadyClock::time_point began_;
};

// True when value is one a rate setting may hold: 0, or RATE_LOWEST to RATE_HIGHEST.
[[nodiscard]] inline bool rate_is_valid(std::int64_t value)
{
    return value == 0 || (value >= static_cast<std::int64_t>(RATE_LOWEST) &&
                          value <= static_cast<std::int64_t>(RATE_HIGHEST));
}
