// The PROXY header in process: the parser's answers for whole, partial and
// malformed headers of both versions, and the reader over a real loopback
// connection, which takes the header and not one byte of what follows.
#include "ftp_test_support.h"
#include "platform/socket.h"
#include "platform/wait.h"
#include "session/proxy_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace kt;

ProxyParse parse(const std::string& bytes, ProxyHeader* header, const char** problem = nullptr)
{
    return proxy_header_parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), header, problem);
}

struct Whole {
    const char* name;
    std::string header;
    bool local;
    const char* source;
    int sourcePort;
    const char* destination;
    int destinationPort;
};

TEST(ProxyHeader, WholeHeadersNameTheClientAndWhatItReached)
{
    const std::string tlv("\x04\x00\x03" "abc", 6); // a NOOP TLV, skipped
    const Whole table[] = {
        {"V1Tcp4", proxy_v1_header("192.0.2.7", 40000, "198.51.100.1", 21), false, "192.0.2.7", 40000,
         "198.51.100.1", 21},
        {"V1Tcp6", proxy_v1_header("2001:db8::7", 1, "2001:db8::1", 65535), false, "2001:db8::7", 1, "2001:db8::1",
         65535},
        {"V1PortsZero", proxy_v1_header("192.0.2.7", 0, "198.51.100.1", 0), false, "192.0.2.7", 0, "198.51.100.1", 0},
        {"V1Unknown", "PROXY UNKNOWN\r\n", true, "", 0, "", 0},
        {"V1UnknownWithAddresses", "PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", true, "", 0, "", 0},
        // An IPv4-mapped TCP6 client is the IPv4 client it maps.
        {"V1Tcp6Mapped", proxy_v1_header("::ffff:192.0.2.7", 5, "::ffff:198.51.100.1", 21), false, "192.0.2.7", 5,
         "198.51.100.1", 21},
        {"V2Tcp4", proxy_v2_header("192.0.2.7", 40000, "198.51.100.1", 21), false, "192.0.2.7", 40000,
         "198.51.100.1", 21},
        {"V2Tcp6", proxy_v2_header("2001:db8::7", 2121, "2001:db8::1", 21), false, "2001:db8::7", 2121,
         "2001:db8::1", 21},
        {"V2WithTlvs", proxy_v2_header("192.0.2.7", 40000, "198.51.100.1", 21, tlv), false, "192.0.2.7", 40000,
         "198.51.100.1", 21},
        {"V2Local", proxy_v2_local_header(), true, "", 0, "", 0},
        // PROXY with an unspecified family: the connection's own endpoints stand.
        {"V2Unspecified", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x00\x00\x00", 16), true, "", 0, "", 0},
    };
    for (const Whole& row : table) {
        SCOPED_TRACE(row.name);
        // What follows the header is not the header's.
        const std::string after = "USER bob\r\n";
        ProxyHeader header;
        ASSERT_EQ(parse(row.header + after, &header), ProxyParse::Done);
        EXPECT_EQ(header.length, row.header.size());
        EXPECT_EQ(header.local, row.local);
        if (!row.local) {
            EXPECT_EQ(header.source, *platform::Endpoint::parse(row.source, static_cast<std::uint16_t>(row.sourcePort)));
            EXPECT_EQ(header.destination,
                      *platform::Endpoint::parse(row.destination, static_cast<std::uint16_t>(row.destinationPort)));
        }
        // Every byte short of its end is a header that has not ended yet.
        for (std::size_t cut = 0; cut < row.header.size(); ++cut)
            EXPECT_EQ(parse(row.header.substr(0, cut), &header), ProxyParse::Incomplete) << cut;
    }
}

struct Bad {
    const char* name;
    std::string bytes;
    const char* problem;
};

std::string v2_with(unsigned char versionCommand, unsigned char family, const std::string& body)
{
    return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + static_cast<char>(versionCommand) + static_cast<char>(family) +
           static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xFF) + body;
}

TEST(ProxyHeader, WhatIsNoHeaderIsToldAtOnce)
{
    const std::string tooLong(PROXY_V1_MAX, 'x');
    const Bad table[] = {
        {"AFtpCommand", "USER bob\r\n", "no PROXY header"},
        {"LowerCase", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n", "no PROXY header"},
        {"OneByteOff", std::string("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n").replace(2, 1, "0"), "no PROXY header"},
        {"V2SignatureOff", std::string("\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x0c", 16), "no PROXY header"},
        {"V1LineFeedAlone", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n", "CR LF"},
        {"V1TooLong", "PROXY TCP4 " + tooLong, "longer than 107 bytes"},
        {"V1Tcp4WithV6", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n", "address"},
        {"V1Tcp6WithV4", "PROXY TCP6 192.0.2.7 198.51.100.1 1 2\r\n", "address"},
        {"V1PortTooLarge", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 21\r\n", "port"},
        {"V1PortLeadingZero", "PROXY TCP4 192.0.2.7 198.51.100.1 021 21\r\n", "port"},
        {"V1PortSigned", "PROXY TCP4 192.0.2.7 198.51.100.1 +21 21\r\n", "port"},
        {"V1TwoSpaces", "PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n", "six fields"},
        {"V1FieldMissing", "PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n", "six fields"},
        {"V1FieldBeyond", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n", "six fields"},
        {"V1TrailingSpace", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 \r\n", "six fields"},
        {"V1OtherProtocol", "PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n", "another protocol"},
        {"V1UnknownGlued", "PROXY UNKNOWNX\r\n", "six fields"},
        {"V1Tcp6MappedBesideNative", "PROXY TCP6 2001:db8::7 ::ffff:192.0.2.1 1 2\r\n", "IPv4-mapped"},
        {"V2Tcp6MappedBesideNative", proxy_v2_header("::ffff:192.0.2.7", 1, "2001:db8::1", 2), "IPv4-mapped"},
        {"V2Version1", v2_with(0x11, 0x11, std::string(12, '\0')), "another version"},
        {"V2Command2", v2_with(0x22, 0x11, std::string(12, '\0')), "command"},
        {"V2Udp", v2_with(0x21, 0x12, std::string(12, '\0')), "another protocol"},
        {"V2Unix", v2_with(0x21, 0x31, std::string(216, '\0')), "another protocol"},
        {"V2ShortForIpv4", v2_with(0x21, 0x11, std::string(11, '\0')), "too short"},
        {"V2ShortForIpv6", v2_with(0x21, 0x21, std::string(35, '\0')), "too short"},
        {"V2TooLong", v2_with(0x21, 0x11, std::string(PROXY_HEADER_MAX - 15, '\0')), "longer than 536 bytes"},
    };
    for (const Bad& row : table) {
        SCOPED_TRACE(row.name);
        ProxyHeader header;
        const char* problem = nullptr;
        ASSERT_EQ(parse(row.bytes, &header, &problem), ProxyParse::Malformed);
        ASSERT_NE(problem, nullptr);
        EXPECT_NE(std::string(problem).find(row.problem), std::string::npos) << problem;
    }
    // Too long is known from the length field, before the rest has come.
    ProxyHeader header;
    EXPECT_EQ(parse(v2_with(0x21, 0x11, std::string(PROXY_HEADER_MAX - 15, '\0')).substr(0, 16), &header),
              ProxyParse::Malformed);
}

// Both ends of a loopback connection; the server's end non-blocking.
struct LoopbackPair {
    DataListener listener;
    Connection client;
    Connection server;
    LoopbackPair()
    {
        EXPECT_TRUE(client.connect(listener.port()));
        std::optional<Connection> accepted = listener.accept();
        EXPECT_TRUE(accepted.has_value());
        if (accepted)
            server = std::move(*accepted);
        EXPECT_TRUE(platform::socket_set_non_blocking(server.fd(), true));
    }
};

TEST(ProxyHeaderReader, TakesTheHeaderInPiecesAndLeavesWhatFollows)
{
    for (const std::string& header : {proxy_v1_header("192.0.2.7", 40000, "198.51.100.1", 21),
                                      proxy_v2_header("2001:db8::7", 40000, "2001:db8::1", 21)}) {
        LoopbackPair pair;
        ProxyHeaderReader reader;
        ProxyHeader parsed;
        EXPECT_EQ(reader.step(pair.server.fd(), &parsed), ProxyReceive::Pending) << "nothing has come";
        // All but the last byte, a byte at a time, each taken as it comes.
        for (std::size_t i = 0; i + 1 < header.size(); ++i) {
            ASSERT_TRUE(pair.client.send_raw(header.substr(i, 1)));
            ASSERT_EQ(platform::wait_socket(pair.server.fd(), platform::Direction::Read, platform::Deadline::after_ms(5000)),
                      platform::WaitResult::Ready);
            ASSERT_EQ(reader.step(pair.server.fd(), &parsed), ProxyReceive::Pending) << i;
            char byte;
            EXPECT_EQ(platform::socket_peek(pair.server.fd(), &byte, 1), -1) << "byte " << i << " was left unread";
        }
        // The last byte and a command in one segment: the command stays.
        ASSERT_TRUE(pair.client.send_raw(header.substr(header.size() - 1) + "USER bob\r\n"));
        ASSERT_EQ(platform::wait_socket(pair.server.fd(), platform::Direction::Read, platform::Deadline::after_ms(5000)),
                  platform::WaitResult::Ready);
        ASSERT_EQ(reader.step(pair.server.fd(), &parsed), ProxyReceive::Done);
        EXPECT_EQ(parsed.source.port(), 40000);
        char rest[64] = {};
        EXPECT_EQ(platform::socket_receive(pair.server.fd(), rest, sizeof rest), 10);
        EXPECT_EQ(std::string(rest), "USER bob\r\n");
    }
}

TEST(ProxyHeaderReader, ATruncatedHeaderOrNoneEndsTheWait)
{
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.client.send_raw("PROXY TCP4 192.0.2.7"));
        pair.client.close();
        ProxyHeader header;
        const char* problem = nullptr;
        EXPECT_EQ(proxy_header_read(pair.server.fd(), platform::Deadline::after_ms(5000), platform::Watch{},
                                    &header, &problem),
                  ProxyReceive::Closed);
        EXPECT_STREQ(problem, "closed before its PROXY header had ended");
    }
    {
        LoopbackPair pair;
        ProxyHeader header;
        const char* problem = nullptr;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(proxy_header_read(pair.server.fd(), platform::Deadline::after_ms(300), platform::Watch{}, &header,
                                    &problem),
                  ProxyReceive::Closed);
        EXPECT_STREQ(problem, "no PROXY header in time");
        EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    }
}

} // namespace
