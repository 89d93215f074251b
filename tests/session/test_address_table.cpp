// The address table, in process, on a clock of the test's own: which
// endpoints count as one address, when a run of failures bans it, when the
// ban and the count end, and what a flood of addresses can and cannot push
// out of the bounded table.
#include "session/address_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using platform::Endpoint;

Endpoint at(const std::string& text)
{
    return *Endpoint::parse(text, 2121);
}

// An arbitrary point of the steady clock, far enough from its epoch.
const platform::SteadyClock::time_point T0 = platform::SteadyClock::time_point{} + 1000h;

struct KeyCase {
    const char* name;
    std::string address;
    std::string shown;
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class AddressKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AddressKeys, AreTheIpv4AddressOrTheIpv6Slash64)
{
    EXPECT_EQ(address_key_text(address_key(at(GetParam().address))), GetParam().shown);
    EXPECT_EQ(address_key(at(GetParam().address)).port(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressKeys,
    ::testing::Values(KeyCase{"Ipv4", "192.0.2.7", "192.0.2.7"},
                      KeyCase{"Ipv4Mapped", "::ffff:192.0.2.7", "192.0.2.7"},
                      KeyCase{"Ipv6", "2001:db8:5:6:7:8:9:a", "2001:db8:5:6::/64"},
                      KeyCase{"Ipv6OddBits", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:ffff:ffff::/64"},
                      KeyCase{"Loopback6", "::1", "::/64"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(AddressTable, ARunOfFailuresBansTheAddressAndItsSlash64Only)
{
    address_table_configure(3, 60);
    EXPECT_FALSE(address_login_failed(at("2001:db8:5:6::1"), T0).banned);
    EXPECT_FALSE(address_login_failed(at("2001:db8:5:6::2"), T0 + 1s).banned);
    EXPECT_FALSE(address_banned(at("2001:db8:5:6::1"), T0 + 1s));
    const AddressFailure third = address_login_failed(at("2001:db8:5:6:ffff::9"), T0 + 2s);
    EXPECT_TRUE(third.banned);
    EXPECT_EQ(third.failures, 3);
    EXPECT_EQ(third.banSeconds, 60);
    EXPECT_TRUE(address_banned(at("2001:db8:5:6::77"), T0 + 3s));
    EXPECT_FALSE(address_banned(at("2001:db8:5:7::1"), T0 + 3s));
    EXPECT_FALSE(address_banned(at("192.0.2.7"), T0 + 3s));
    // A failure during the ban is counted, but begins no second ban.
    EXPECT_FALSE(address_login_failed(at("2001:db8:5:6::1"), T0 + 4s).banned);
    // The ban ends 60 s after it began, and the count with it.
    EXPECT_TRUE(address_banned(at("2001:db8:5:6::1"), T0 + 61s));
    EXPECT_FALSE(address_banned(at("2001:db8:5:6::1"), T0 + 62s));
    const AddressFailure after = address_login_failed(at("2001:db8:5:6::1"), T0 + 63s);
    EXPECT_FALSE(after.banned);
    EXPECT_EQ(after.failures, 1);
}

TEST(AddressTable, FailuresFurtherApartThanABanLastsNeverAddUp)
{
    address_table_configure(2, 60);
    for (int i = 0; i < 5; ++i) {
        const AddressFailure failure = address_login_failed(at("192.0.2.7"), T0 + std::chrono::seconds(61 * i));
        EXPECT_FALSE(failure.banned) << i;
        EXPECT_EQ(failure.failures, 1) << i;
    }
    EXPECT_TRUE(address_login_failed(at("192.0.2.7"), T0 + 4 * 61s + 59s).banned);
}

TEST(AddressTable, ZeroForEitherLimitCountsNothing)
{
    for (const auto& [failures, seconds] : {std::pair{0, 60}, std::pair{2, 0}}) {
        address_table_configure(failures, seconds);
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(address_login_failed(at("192.0.2.7"), T0 + std::chrono::seconds(i)).banned);
        EXPECT_FALSE(address_banned(at("192.0.2.7"), T0 + 5s));
    }
}

std::string nth_address(int i)
{
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

TEST(AddressTable, AFloodOfOtherAddressesPushesOutCountsButNoBan)
{
    address_table_configure(2, 600);
    ASSERT_FALSE(address_login_failed(at("192.0.2.7"), T0).banned);
    ASSERT_TRUE(address_login_failed(at("192.0.2.7"), T0).banned);
    (void)address_login_failed(at("192.0.2.8"), T0);
    // One failure each from many times the table's room.
    for (int i = 0; i < 4 * ADDRESS_TABLE_CAPACITY; ++i)
        (void)address_login_failed(at(nth_address(i)), T0 + 1s);
    EXPECT_TRUE(address_banned(at("192.0.2.7"), T0 + 2s));
    // 192.0.2.8's one failure was pushed out: a second one does not ban it.
    EXPECT_FALSE(address_login_failed(at("192.0.2.8"), T0 + 2s).banned);
}

TEST(AddressTable, ATableFullOfBansGivesUpTheBanThatEndsFirst)
{
    address_table_configure(1, 600);
    for (int i = 0; i < ADDRESS_TABLE_CAPACITY; ++i)
        ASSERT_TRUE(address_login_failed(at(nth_address(i)), T0 + std::chrono::milliseconds(i)).banned) << i;
    EXPECT_TRUE(address_login_failed(at("192.0.2.7"), T0 + 10s).banned);
    EXPECT_TRUE(address_banned(at("192.0.2.7"), T0 + 11s));
    EXPECT_FALSE(address_banned(at(nth_address(0)), T0 + 11s)) << "the earliest ban made room";
    EXPECT_TRUE(address_banned(at(nth_address(1)), T0 + 11s));
    EXPECT_TRUE(address_banned(at(nth_address(ADDRESS_TABLE_CAPACITY - 1)), T0 + 11s));
}

} // namespace
