// The pace of a transfer without a connection: the size of its units and
// its schedule at the edges of the rates a setting may hold, where the
// arithmetic could overflow.
#include "session/transfer_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

constexpr std::size_t USUAL = 1u << 20;

TEST(TransferPace, AUnitIsWhatTheRateMovesIn200MsInWholePagesUpToTheUsualOne)
{
    struct Row {
        std::uint64_t rate;
        std::size_t unit;
    };
    const Row rows[] = {
        {0, USUAL},                  // no limit: the usual unit
        {RATE_LOWEST, 4096},         // 1638 bytes in 200 ms: one page
        {20'000, 4096},              // 4000 bytes: still one page
        {100'000, 16384},            // 20 000 bytes: 4 pages
        {1'000'000, 196608},         // 200 000 bytes: 48 pages
        {5'000'000, 244 * 4096},     // 1 000 000 bytes: 244 pages
        {6'000'000, USUAL},          // 1.2 MB: the usual unit
        {RATE_HIGHEST, USUAL},
    };
    for (const Row& row : rows) {
        TransferPace pace(row.rate);
        const std::size_t unit = pace.unit(USUAL);
        EXPECT_EQ(unit, row.unit) << row.rate;
        EXPECT_EQ(unit % 4096, 0u) << row.rate;
    }
}

TEST(TransferPace, TheScheduleCountsFromTheStartAndNeverOverflows)
{
    using std::chrono::milliseconds;
    const auto before = platform::SteadyClock::now();
    TransferPace second(1'000'000);
    const auto after = platform::SteadyClock::now();
    EXPECT_TRUE(second.turn().passed()) << "nothing moved yet: the first unit goes at once";
    second.moved(1'500'000);
    EXPECT_GE(second.turn().at(), before + milliseconds(1500));
    EXPECT_LE(second.turn().at(), after + milliseconds(1500));

    // The largest remainder at the highest rate: within the second.
    TransferPace fastest(RATE_HIGHEST);
    fastest.moved(RATE_HIGHEST - 1);
    EXPECT_LE(fastest.turn().at(), platform::SteadyClock::now() + milliseconds(1000));
    EXPECT_FALSE(fastest.turn().is_never());

    // Far more than a transfer moves, at the lowest rate: a turn that never
    // comes, not one the clock's arithmetic has wrapped into the past.
    TransferPace slowest(RATE_LOWEST);
    slowest.moved(std::numeric_limits<std::uint64_t>::max() / 2);
    EXPECT_FALSE(slowest.turn().passed());

    // Without a limit every turn has come.
    TransferPace unlimited(0);
    unlimited.moved(std::numeric_limits<std::uint64_t>::max() / 2);
    EXPECT_TRUE(unlimited.turn().passed());
}

} // namespace
