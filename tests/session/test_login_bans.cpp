// Failed logins counted per client address over all its connections: the
// address whose failures reach max_login_failures_per_address is refused for
// login_ban_seconds, before any banner, while other addresses are served and
// its sessions that are logged in carry on. Against the real server.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace kt;
using namespace kt::reply;

const std::string BAN_LINE_START = "Login Ban at Time:";
const std::string STD_BANNED = "421 Too many failed logins from your address, try again later.\r\n";

Server::Options with_limits(const std::string& limits, const std::string& listenAddress = "127.0.0.1")
{
    Server::Options options;
    options.limits = limits;
    options.listenAddress = listenAddress;
    return options;
}

// The ban lines of the server's log so far.
std::vector<std::string> ban_lines(Process& process)
{
    std::vector<std::string> found;
    for (const std::string& line : process.out_lines()) {
        if (line.rfind(BAN_LINE_START, 0) == 0)
            found.push_back(line);
    }
    return found;
}

// True when line is a ban line for the address, after the clock.
bool bans(const std::string& line, const std::string& what)
{
    return line.rfind(BAN_LINE_START, 0) == 0 && line.size() > what.size() &&
           line.compare(line.size() - what.size(), what.size(), what) == 0;
}

// One connection's wrong passwords until the server closes it after its
// failures: each refused, the last followed by the 421.
void fail_until_closed(FtpClient& client, int failures)
{
    for (int i = 1; i <= failures; ++i) {
        ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED) << i;
        ASSERT_EQ(client.command("PASS wrong"), REFUSED) << i;
    }
    EXPECT_EQ(client.read_reply(), TOO_MANY_FAILURES);
    EXPECT_TRUE(client.connection().closed_by_peer());
}

TEST(LoginBans, FailuresOverSeveralConnectionsBanTheAddressWhileAnotherAddressLogsIn)
{
    Server server(with_limits("login_failure_delay = 0\nmax_login_failures = 3\n"
                              "max_login_failures_per_address = 6\nlogin_ban_seconds = 600\n"));
    ASSERT_TRUE(server.started());
    // Sessions of the address from before the ban: one logged in, one at PASS.
    FtpClient loggedIn;
    ASSERT_TRUE(loggedIn.connect(server.port()));
    ASSERT_TRUE(loggedIn.login("bob", "secret"));
    FtpClient atPass;
    ASSERT_TRUE(atPass.connect(server.port()));
    ASSERT_EQ(atPass.command("USER bob"), PASSWORD_EXPECTED);

    // Two connections, three failures each: the sixth bans 127.0.0.1.
    for (int connection = 0; connection < 2; ++connection) {
        FtpClient guesser;
        ASSERT_TRUE(guesser.connect(server.port()));
        ASSERT_EQ(guesser.banner(), BANNER);
        fail_until_closed(guesser, 3);
    }
    ASSERT_TRUE(server.process().wait_out([](const std::string& l) { return l.rfind(BAN_LINE_START, 0) == 0; }));
    const auto lines = ban_lines(server.process());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(bans(lines[0], ": 127.0.0.1 for 600 s after 6 failed logins")) << lines[0];

    // A new connection is refused before any banner, and takes no slot.
    for (int i = 0; i < 6; ++i) {
        FtpClient refused;
        ASSERT_TRUE(refused.connect(server.port()));
        EXPECT_EQ(refused.banner(), TOO_MANY_FAILURES) << i;
        EXPECT_TRUE(refused.connection().closed_by_peer());
    }
    // The session at PASS gets no more guesses, not even the right one.
    EXPECT_EQ(atPass.command("PASS secret"), TOO_MANY_FAILURES);
    EXPECT_TRUE(atPass.connection().closed_by_peer());
    // The logged-in session carries on; another address logs in.
    EXPECT_EQ(loggedIn.command("PWD"), current_dir("\\"));
    FtpClient other;
    ASSERT_TRUE(other.connect(server.port(), "127.0.0.2"));
    EXPECT_EQ(other.banner(), BANNER);
    EXPECT_TRUE(other.login("bob", "secret"));
    EXPECT_EQ(ban_lines(server.process()).size(), 1u) << "one line per ban";
}

TEST(LoginBans, ConnectionsGuessingAtOnceGetNoMoreThanTheLimitAndOne)
{
    // No limit per connection: only the per-address one stops them.
    constexpr int LIMIT = 8;
    constexpr int GUESSERS = 10;
    constexpr int TRIES = 20;
    Server server(with_limits("login_failure_delay = 0\nmax_login_failures = 0\nmax_clients = 12\n"
                              "max_login_failures_per_address = " + std::to_string(LIMIT) +
                              "\nlogin_ban_seconds = 600\n"));
    ASSERT_TRUE(server.started());
    // Every connection is made first, then they all guess at once.
    std::vector<FtpClient> clients(GUESSERS);
    for (FtpClient& client : clients) {
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_EQ(client.banner(), BANNER);
    }
    std::atomic<int> refusals{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> guessers;
    for (FtpClient& client : clients) {
        guessers.emplace_back([&refusals, &ended, guesser = &client] {
            for (int i = 0; i < TRIES; ++i) {
                if (guesser->command("USER bob") != PASSWORD_EXPECTED)
                    break;
                const std::string reply = guesser->command("PASS wrong");
                if (reply == REFUSED) {
                    ++refusals;
                    continue;
                }
                if (reply == TOO_MANY_FAILURES && guesser->connection().closed_by_peer())
                    ++ended;
                break;
            }
        });
    }
    for (std::thread& thread : guessers)
        thread.join();
    // Two verifications run at once: a ban stops every guess but the one
    // beside the failure that began it.
    EXPECT_GE(refusals.load(), LIMIT);
    EXPECT_LE(refusals.load(), LIMIT + 1);
    EXPECT_EQ(ban_lines(server.process()).size(), 1u);
    FtpClient refused;
    ASSERT_TRUE(refused.connect(server.port()));
    EXPECT_EQ(refused.banner(), TOO_MANY_FAILURES);
    EXPECT_GE(ended.load(), GUESSERS - 2) << "the others are closed at their next PASS";
}

TEST(LoginBans, TheBanEndsAfterLoginBanSecondsAndTheCountStartsAgain)
{
    Server server(with_limits("login_failure_delay = 0\nmax_login_failures = 0\n"
                              "max_login_failures_per_address = 2\nlogin_ban_seconds = 2\n"));
    ASSERT_TRUE(server.started());
    FtpClient guesser;
    ASSERT_TRUE(guesser.connect(server.port()));
    ASSERT_EQ(guesser.command("USER bob"), PASSWORD_EXPECTED);
    ASSERT_EQ(guesser.command("PASS wrong"), REFUSED);
    ASSERT_EQ(guesser.command("USER bob"), PASSWORD_EXPECTED);
    ASSERT_EQ(guesser.command("PASS wrong"), REFUSED);
    EXPECT_EQ(guesser.read_reply(), TOO_MANY_FAILURES);
    FtpClient refused;
    ASSERT_TRUE(refused.connect(server.port()));
    ASSERT_EQ(refused.banner(), TOO_MANY_FAILURES);
    // Served again once the two seconds are over (looked at for at most 8).
    FtpClient again;
    bool served = false;
    for (int i = 0; i < 80 && !served; ++i) {
        ASSERT_TRUE(again.connect(server.port()));
        served = again.banner() == BANNER;
        if (!served)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(served);
    // One failure after the ban does not ban again: the count began afresh.
    ASSERT_EQ(again.command("USER bob"), PASSWORD_EXPECTED);
    EXPECT_EQ(again.command("PASS wrong"), REFUSED);
    EXPECT_TRUE(again.login("bob", "secret"));
    FtpClient next;
    ASSERT_TRUE(next.connect(server.port()));
    EXPECT_EQ(next.banner(), BANNER);
}

struct OffCase {
    const char* name;
    std::string limits;
    friend void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }
};

class LoginBansOff : public ::testing::TestWithParam<OffCase> {};

TEST_P(LoginBansOff, ZeroTurnsThemOff)
{
    Server server(with_limits("login_failure_delay = 0\nmax_login_failures = 2\n" + GetParam().limits));
    ASSERT_TRUE(server.started());
    for (int connection = 0; connection < 4; ++connection) {
        FtpClient guesser;
        ASSERT_TRUE(guesser.connect(server.port()));
        ASSERT_EQ(guesser.banner(), BANNER) << connection;
        fail_until_closed(guesser, 2);
    }
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.banner(), BANNER);
    EXPECT_TRUE(client.login("bob", "secret"));
    EXPECT_TRUE(ban_lines(server.process()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoginBansOff,
    ::testing::Values(OffCase{"NoFailureLimit", "max_login_failures_per_address = 0\nlogin_ban_seconds = 600\n"},
                      OffCase{"NoBanTime", "max_login_failures_per_address = 3\nlogin_ban_seconds = 0\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LoginBans, TheStandardDialectRefusesWithItsOwn421)
{
    Server server(with_limits("login_failure_delay = 0\nmax_login_failures = 0\nprofile = \"standard\"\n"
                              "max_login_failures_per_address = 2\nlogin_ban_seconds = 600\n"));
    ASSERT_TRUE(server.started());
    StdClient guesser;
    ASSERT_TRUE(guesser.connect(server.port()));
    ASSERT_EQ(guesser.command("USER bob"), "331 Password required.\r\n");
    ASSERT_EQ(guesser.command("PASS wrong"), "530 Login incorrect.\r\n");
    ASSERT_EQ(guesser.command("USER bob"), "331 Password required.\r\n");
    ASSERT_EQ(guesser.command("PASS wrong"), "530 Login incorrect.\r\n");
    EXPECT_EQ(guesser.read_reply(), "421 Too many failed logins, closing control connection.\r\n");
    StdClient refused;
    ASSERT_TRUE(refused.connect(server.port()));
    EXPECT_EQ(refused.banner(), STD_BANNED);
    EXPECT_TRUE(refused.connection().closed_by_peer());
    StdClient other;
    ASSERT_TRUE(other.connect(server.port(), "127.0.0.2"));
    EXPECT_EQ(other.banner(), "220 Kavlune Ftp-Server ready.\r\n");
}

TEST(LoginBans, AnIpv4ClientOfADualStackListenerIsItsIpv4AddressAndIpv6IsCountedBySlash64)
{
    Server server(with_limits("login_failure_delay = 0\nmax_login_failures = 0\n"
                              "max_login_failures_per_address = 2\nlogin_ban_seconds = 600\n",
                              "::"));
    ASSERT_TRUE(server.started());
    // 127.0.0.1 reaches "::" as ::ffff:127.0.0.1.
    FtpClient v4;
    ASSERT_TRUE(v4.connect(server.port()));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(v4.command("USER bob"), PASSWORD_EXPECTED);
        ASSERT_EQ(v4.command("PASS wrong"), REFUSED);
    }
    ASSERT_TRUE(server.process().wait_out([](const std::string& l) { return bans(l, ": 127.0.0.1 for 600 s after 2 failed logins"); }));
    // ::1 is another address: still served, until its own two failures.
    FtpClient v6;
    ASSERT_TRUE(v6.connect_to("::1", server.port()));
    ASSERT_EQ(v6.banner(), BANNER);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(v6.command("USER bob"), PASSWORD_EXPECTED);
        ASSERT_EQ(v6.command("PASS wrong"), REFUSED);
    }
    ASSERT_TRUE(server.process().wait_out([](const std::string& l) { return bans(l, ": ::/64 for 600 s after 2 failed logins"); }));
    FtpClient refused;
    ASSERT_TRUE(refused.connect_to("::1", server.port()));
    EXPECT_EQ(refused.banner(), TOO_MANY_FAILURES);
    FtpClient refusedV4;
    ASSERT_TRUE(refusedV4.connect(server.port()));
    EXPECT_EQ(refusedV4.banner(), TOO_MANY_FAILURES);
}

} // namespace
