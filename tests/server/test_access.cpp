// Who may connect, against the real server over loopback: the access rules
// (allow, deny) of addresses and networks of both families, checked at
// accept before any banner and never counted toward max_clients, and the
// limit of sessions per address (127.0.0.1 and 127.0.0.2 playing two hosts).
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kt;

const std::string STD_BANNER = "220 Kavlune Ftp-Server ready.\r\n";
const std::string STD_DENIED = "421 Service not available to your address.\r\n";
const std::string STD_PER_ADDRESS = "421 Too many connections from your address, try again later.\r\n";

Server::Options options_with(const std::string& lines, const std::string& listenAddress = "127.0.0.1")
{
    Server::Options options;
    options.limits = TEST_LIMITS + lines;
    options.listenAddress = listenAddress;
    return options;
}

// What a client from source sees of the server at address, up to the
// close: the banner and nothing more for one let in (it closes first), a
// refusal, or nothing at all.
std::string first_words(int port, const std::string& source, const std::string& address = "127.0.0.1")
{
    Connection client;
    if (!client.connect(port, address, source))
        return "(no connection)";
    const std::string seen = client.read_for(300ms);
    if (seen.find("220 ") == 0)
        return seen;
    // A refused client's connection ends after its words.
    return client.closed_by_peer() ? seen : seen + "(left open)";
}

long lines_equal(Process& process, const std::string& line)
{
    const std::vector<std::string> lines = process.out_lines();
    return std::count(lines.begin(), lines.end(), line);
}

struct Visitor {
    const char* source;     // connects from
    const char* address;    // to the server at
    std::string sees;       // up to the close
};

struct AccessCase {
    const char* name;
    std::string lines;
    std::string listenAddress;
    std::vector<Visitor> visitors;
    friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class AccessRulesAtAccept : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessRulesAtAccept, EachAddressIsLetInOrKeptOutBeforeAnyBanner)
{
    const AccessCase& c = GetParam();
    Server server(options_with(c.lines, c.listenAddress));
    ASSERT_TRUE(server.started());
    for (const Visitor& visitor : c.visitors) {
        EXPECT_EQ(first_words(server.port(), visitor.source, visitor.address), visitor.sees)
            << visitor.source << " to " << visitor.address;
        // A client kept out is logged with its address.
        if (visitor.sees.find("220 ") != 0) {
            EXPECT_TRUE(server.process().wait_out_line(std::string("Refused ") + visitor.source +
                                                       ": not allowed by the access rules"))
                << visitor.source;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccessRulesAtAccept,
    ::testing::Values(
        // Seen through "::", IPv4 clients are IPv4-mapped: the IPv4 rules hold for them.
        AccessCase{"AllowANetworkDenyOneOfIt",
                   "profile = \"standard\"\nallow = [\"127.0.0.0/30\", \"::1\"]\ndeny = [\"127.0.0.2\"]\n",
                   "::",
                   {{"127.0.0.1", "127.0.0.1", STD_BANNER},
                    {"127.0.0.2", "127.0.0.1", STD_DENIED},
                    {"127.0.0.3", "127.0.0.1", STD_BANNER},
                    {"127.0.0.4", "127.0.0.1", STD_DENIED},
                    {"::1", "::1", STD_BANNER}}},
        // Written as IPv4-mapped, a rule is the IPv4 network it maps.
        AccessCase{"MappedRuleOnAnIpv4Listener",
                   "profile = \"standard\"\ndeny = \"::ffff:127.0.0.8/126\"\n",
                   "127.0.0.1",
                   {{"127.0.0.7", "127.0.0.1", STD_BANNER},
                    {"127.0.0.8", "127.0.0.1", STD_DENIED},
                    {"127.0.0.11", "127.0.0.1", STD_DENIED},
                    {"127.0.0.12", "127.0.0.1", STD_BANNER}}},
        // The classic dialect has no words for it: the connection just ends.
        AccessCase{"ClassicDeniesInSilence",
                   "deny = [\"127.0.0.128/25\", \"::1/128\"]\n",
                   "[\"127.0.0.1\", \"::1\"]",
                   {{"127.0.0.127", "127.0.0.1", kt::reply::BANNER},
                    {"127.0.0.128", "127.0.0.1", ""},
                    {"127.0.0.255", "127.0.0.1", ""},
                    {"::1", "::1", ""}}},
        // An allow list of one family keeps out the other.
        AccessCase{"AllowIpv6Only",
                   "profile = \"standard\"\nallow = \"::/0\"\n",
                   "[\"127.0.0.1\", \"::1\"]",
                   {{"127.0.0.1", "127.0.0.1", STD_DENIED}, {"::1", "::1", STD_BANNER}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AccessRules, ClientsKeptOutTakeNoSlotAndAreNotCounted)
{
    Server server(options_with("profile = \"standard\"\nmax_clients = 1\ndeny = \"127.0.0.2\"\n"));
    ASSERT_TRUE(server.started());
    // More kept-out clients than slots, each still connected on its side.
    std::vector<Connection> keptOut(5);
    for (Connection& client : keptOut) {
        ASSERT_TRUE(client.connect(server.port(), "127.0.0.1", "127.0.0.2"));
        EXPECT_EQ(client.read_all(), STD_DENIED) << "denied, not turned away for a full table";
    }
    // The one slot is free for an allowed client.
    StdClient allowed;
    ASSERT_TRUE(allowed.connect(server.port()));
    EXPECT_EQ(allowed.banner(), STD_BANNER);
    EXPECT_TRUE(allowed.login("bob", "secret"));
    EXPECT_TRUE(server.process().wait_out_line("Users Number = 1: Max = 1"));
    EXPECT_EQ(lines_equal(server.process(), "Users Number = 2: Max = 1"), 0);
    // Logged once, however many came within the second.
    EXPECT_EQ(lines_equal(server.process(), "Refused 127.0.0.2: not allowed by the access rules"), 1);
}

struct PerAddressCase {
    const char* name;
    std::string lines;
    std::string banner;
    std::string refusal;
    friend void PrintTo(const PerAddressCase& c, std::ostream* os) { *os << c.name; }
};

class PerAddressLimit : public ::testing::TestWithParam<PerAddressCase> {};

TEST_P(PerAddressLimit, TheSixthFromOneAddressIsRefusedWhileAnotherAddressGetsIn)
{
    const PerAddressCase& c = GetParam();
    Server server(options_with(c.lines + "max_clients = 12\nmax_clients_per_address = 5\n"));
    ASSERT_TRUE(server.started());
    const bool standard = c.banner == STD_BANNER;
    std::vector<std::unique_ptr<FtpClient>> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(standard ? std::make_unique<StdClient>() : std::make_unique<FtpClient>());
        ASSERT_TRUE(five.back()->connect(server.port(), "127.0.0.1"));
        ASSERT_EQ(five.back()->banner(), c.banner) << i;
    }
    ASSERT_TRUE(five[0]->login("bob", "secret"));
    Connection sixth;
    ASSERT_TRUE(sixth.connect(server.port(), "127.0.0.1", "127.0.0.1"));
    EXPECT_EQ(sixth.read_all(), c.refusal);
    EXPECT_TRUE(server.process().wait_out_line("Refused 127.0.0.1: too many connections from the address (5 of 5)"));
    // Another address is served, up to five of its own.
    std::unique_ptr<FtpClient> other = standard ? std::make_unique<StdClient>() : std::make_unique<FtpClient>();
    ASSERT_TRUE(other->connect(server.port(), "127.0.0.2"));
    EXPECT_EQ(other->banner(), c.banner);
    EXPECT_TRUE(other->login("bob", "secret"));
    // Once one of the five has gone, the address gets in again (its slot is
    // given back a moment after the session ends: looked for within a bound).
    five[4]->command("QUIT");
    ASSERT_TRUE(five[4]->connection().closed_by_peer());
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        Connection again;
        ASSERT_TRUE(again.connect(server.port(), "127.0.0.1", "127.0.0.1"));
        served = again.read_until("\n") == c.banner.substr(0, c.banner.find('\n') + 1);
        if (!served)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
    // The five logged-in or not carry on.
    EXPECT_FALSE(five[0]->command(standard ? "NOOP" : "PWD").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, PerAddressLimit,
    ::testing::Values(PerAddressCase{"Standard", "profile = \"standard\"\n", STD_BANNER, STD_PER_ADDRESS},
                      // The classic dialect's own refusal: the connections are used up.
                      PerAddressCase{"Classic", "", kt::reply::BANNER, kt::reply::TOO_MANY}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
