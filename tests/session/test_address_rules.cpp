// Address rules in process: what the settings may name as an address or a
// network, which addresses each takes in (the edges of its prefix, both
// families, IPv4-mapped addresses), and the access decision of allow and
// deny lists.
#include "session/address_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

platform::Endpoint address(const std::string& text)
{
    const std::optional<platform::Endpoint> parsed = platform::Endpoint::parse(text, 4000);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(platform::Endpoint());
}

AddressRule rule(const std::string& text)
{
    std::string problem;
    const std::optional<AddressRule> parsed = address_rule_parse(text, &problem);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << problem;
    return parsed.value_or(AddressRule{});
}

struct RuleText {
    const char* text;
    // As the rule shows itself; empty when the text is refused.
    const char* shown;
    // A part of the refusal.
    const char* problem = "";
};

TEST(AddressRules, WhatTheSettingsMayName)
{
    const RuleText table[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"192.0.2.7/32", "192.0.2.7"},
        {"198.51.100.0/24", "198.51.100.0/24"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::1", "::1"},
        {"::/0", "::/0"},
        // IPv4-mapped: the IPv4 network it maps.
        {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
        {"::ffff:192.0.2.9", "192.0.2.9"},
        {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
        {"192.0.2.1/24", "", "has bits set beyond its /24 (the network is 192.0.2.0/24)"},
        {"2001:db8::1/64", "", "has bits set beyond its /64 (the network is 2001:db8::/64)"},
        {"192.0.2.0/33", "", "a whole number from 0 to 32"},
        {"2001:db8::/129", "", "a whole number from 0 to 128"},
        {"192.0.2.0/", "", "a whole number from 0 to 32"},
        {"192.0.2.0/-1", "", "a whole number from 0 to 32"},
        {"192.0.2.0/+8", "", "a whole number from 0 to 32"},
        {"192.0.2.0/8x", "", "a whole number from 0 to 32"},
        {"192.0.2.0/24/24", "", "a whole number from 0 to 32"},
        {"::ffff:192.0.2.0/95", "", "a prefix of at least 96"},
        {"192.0.2", "", "is not an IPv4 or IPv6 address"},
        {"localhost", "", "is not an IPv4 or IPv6 address"},
        {" 192.0.2.7", "", "is not an IPv4 or IPv6 address"},
        {"", "", "is not an IPv4 or IPv6 address"},
    };
    for (const RuleText& row : table) {
        std::string problem;
        const std::optional<AddressRule> parsed = address_rule_parse(row.text, &problem);
        if (row.shown[0] != '\0') {
            ASSERT_TRUE(parsed.has_value()) << row.text << ": " << problem;
            EXPECT_EQ(address_rule_text(*parsed), row.shown) << row.text;
        } else {
            EXPECT_FALSE(parsed.has_value()) << row.text;
            EXPECT_NE(problem.find(row.problem), std::string::npos) << row.text << ": " << problem;
            EXPECT_NE(problem.find(std::string("\"") + row.text + "\""), std::string::npos) << problem;
        }
    }
}

struct Match {
    const char* rule;
    const char* address;
    bool matches;
};

TEST(AddressRules, ANetworkTakesInItsAddressesUpToTheEdgesOfItsPrefix)
{
    const Match table[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"198.51.100.0/24", "198.51.100.0", true},
        {"198.51.100.0/24", "198.51.100.255", true},
        {"198.51.100.0/24", "198.51.99.255", false},
        {"198.51.100.0/24", "198.51.101.0", false},
        {"198.51.100.128/25", "198.51.100.127", false},
        {"198.51.100.128/25", "198.51.100.128", true},
        {"10.1.2.2/31", "10.1.2.1", false},
        {"10.1.2.2/31", "10.1.2.3", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8:0:1::/64", "2001:db8:0:1:abcd::1", true},
        {"2001:db8:0:1::/64", "2001:db8:0:2::1", false},
        {"::/0", "2001:db8::1", true},
        // An IPv4 client seen through an IPv6 listener is that IPv4 client.
        {"::/0", "::ffff:192.0.2.7", false},
        {"192.0.2.0/24", "::ffff:192.0.2.7", true},
        {"::ffff:192.0.2.0/120", "192.0.2.200", true},
        {"::ffff:192.0.2.0/120", "192.0.3.1", false},
        {"127.0.0.1", "::1", false},
        {"::1", "127.0.0.1", false},
    };
    for (const Match& row : table) {
        EXPECT_EQ(address_rule_matches(rule(row.rule), address(row.address)), row.matches)
            << row.rule << " / " << row.address;
    }
}

struct Decision {
    std::vector<const char*> allow;
    std::vector<const char*> deny;
    const char* address;
    bool allowed;
};

TEST(AddressRules, DenyWinsOverAllowAndAnAllowListKeepsOutTheRest)
{
    const Decision table[] = {
        {{}, {}, "203.0.113.1", true},
        {{}, {"203.0.113.0/24"}, "203.0.113.1", false},
        {{}, {"203.0.113.0/24"}, "203.0.114.1", true},
        {{"203.0.113.0/24"}, {}, "203.0.113.1", true},
        {{"203.0.113.0/24"}, {}, "203.0.114.1", false},
        {{"203.0.113.0/24"}, {}, "2001:db8::1", false},
        {{"203.0.113.0/24"}, {"203.0.113.66"}, "203.0.113.66", false},
        {{"203.0.113.0/24"}, {"203.0.113.66"}, "203.0.113.65", true},
        {{"203.0.113.66"}, {"203.0.113.0/24"}, "203.0.113.66", false},
        {{"0.0.0.0/0", "::/0"}, {"2001:db8::/32"}, "2001:db8::5", false},
        {{"0.0.0.0/0", "::/0"}, {"2001:db8::/32"}, "2001:db9::5", true},
        {{"0.0.0.0/0", "::/0"}, {"2001:db8::/32"}, "::ffff:198.51.100.1", true},
    };
    for (const Decision& row : table) {
        AccessRules rules;
        for (const char* text : row.allow)
            rules.allow.push_back(rule(text));
        for (const char* text : row.deny)
            rules.deny.push_back(rule(text));
        EXPECT_EQ(access_allowed(rules, address(row.address)), row.allowed) << row.address;
    }
}

} // namespace
