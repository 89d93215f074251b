// Endpoint values, in process: parsing, formatting, and which hosts count as
// the same (an IPv4-mapped IPv6 address is the IPv4 host it maps).
#include "platform/endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using platform::Endpoint;

TEST(Endpoint, ParsesAndShowsBothFamilies)
{
    const struct {
        const char* text;
        bool valid;
        Endpoint::Family family;
        const char* shown;
    } cases[] = {
        {"127.0.0.1", true, Endpoint::Family::IPv4, "127.0.0.1"},
        {"0.0.0.0", true, Endpoint::Family::IPv4, "0.0.0.0"},
        {"::1", true, Endpoint::Family::IPv6, "::1"},
        {"::", true, Endpoint::Family::IPv6, "::"},
        {"fe80::1:2", true, Endpoint::Family::IPv6, "fe80::1:2"},
        {"::ffff:10.1.2.3", true, Endpoint::Family::IPv4, "10.1.2.3"},
        {"localhost", false, {}, ""},
        {"256.1.1.1", false, {}, ""},
        {"1.2.3", false, {}, ""},
        {"", false, {}, ""},
        {"[::1]", false, {}, ""},
    };
    for (const auto& c : cases) {
        const auto endpoint = Endpoint::parse(c.text, 2121);
        ASSERT_EQ(endpoint.has_value(), c.valid) << c.text;
        if (!c.valid)
            continue;
        EXPECT_EQ(endpoint->family(), c.family) << c.text;
        EXPECT_EQ(endpoint->address_text(), c.shown) << c.text;
        EXPECT_EQ(endpoint->port(), 2121) << c.text;
    }
}

TEST(Endpoint, AMappedAddressIsTheIpv4HostItMaps)
{
    const auto v4 = Endpoint::parse("192.0.2.7", 1);
    const auto mapped = Endpoint::parse("::ffff:192.0.2.7", 2);
    const auto other = Endpoint::parse("192.0.2.8", 1);
    const auto v6 = Endpoint::parse("2001:db8::7", 1);
    ASSERT_TRUE(v4 && mapped && other && v6);
    EXPECT_TRUE(v4->same_host(*mapped));
    EXPECT_FALSE(*v4 == *mapped) << "the ports differ";
    EXPECT_FALSE(v4->same_host(*other));
    EXPECT_FALSE(v4->same_host(*v6));
    EXPECT_EQ(mapped->ipv4_address(), v4->ipv4_address());
    EXPECT_EQ(v6->ipv4_address(), 0u);
}

TEST(Endpoint, GoesToAndFromSocketAddressesUnchanged)
{
    for (const char* text : {"127.0.0.1", "::1", "2001:db8::42"}) {
        const auto endpoint = Endpoint::parse(text, 40000);
        ASSERT_TRUE(endpoint.has_value()) << text;
        sockaddr_storage address{};
        const socklen_t length = endpoint->to_sockaddr(&address);
        const auto back = Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_TRUE(*back == *endpoint) << text;
        EXPECT_EQ(back->port(), 40000) << text;
    }
    // The classic slot fields, network order both.
    const Endpoint classic = Endpoint::ipv4(htonl(0x7f000001), htons(1025));
    EXPECT_EQ(classic.address_text(), "127.0.0.1");
    EXPECT_EQ(classic.port(), 1025);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(Endpoint::from_sockaddr(&other, sizeof other).has_value());
}

} // namespace
