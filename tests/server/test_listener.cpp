// The listener: five sessions at once, the sixth refused, slots reused, the
// client's close and the server's stop.
#include "expected_replies.h"
#include "ftp_test_support.h"
#include "server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace {

using namespace kt;
using namespace kt::reply;


bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

long count_lines(Process& process, const std::function<bool(const std::string&)>& pred)
{
    auto lines = process.out_lines();
    return std::count_if(lines.begin(), lines.end(), pred);
}

class Listener : public ::testing::Test {
protected:
    Server server;
    void SetUp() override { ASSERT_TRUE(server.started()); }

    // Connects n clients one after the other; each has had its banner.
    std::vector<FtpClient> connect_clients(int n)
    {
        std::vector<FtpClient> clients(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(clients[static_cast<std::size_t>(i)].connect(server.port()));
            EXPECT_EQ(clients[static_cast<std::size_t>(i)].banner(), BANNER);
            EXPECT_TRUE(server.process().wait_out_line("Users Number = " + std::to_string(i + 1) + ": Max = 5"));
        }
        return clients;
    }
};

TEST_F(Listener, SixthClientIsRefusedAndTheFiveCarryOn)
{
    auto clients = connect_clients(5);
    const std::size_t linesBefore = server.process().out_lines().size();

    Connection sixth;
    ASSERT_TRUE(sixth.connect(server.port()));
    std::string refusal = sixth.read_all(DEFAULT_TIMEOUT);
    EXPECT_EQ(refusal, TOO_MANY);
    EXPECT_EQ(refusal.size(), 46u);

    // The refusal's one line names the client, after the lines before it.
    EXPECT_TRUE(server.process().wait_out_line("Refused 127.0.0.1: too many users (5 of 5)", DEFAULT_TIMEOUT,
                                               linesBefore));
    // The five sessions are untouched.
    for (FtpClient& client : clients)
        EXPECT_EQ(client.command("NOOP"), LOGIN_FIRST);
    // Besides it only the five NOOPs' three lines each.
    ASSERT_TRUE(server.process().wait_out_count(linesBefore + 16));
    auto lines = server.process().out_lines();
    EXPECT_EQ(lines.size(), linesBefore + 16);
    EXPECT_EQ(count_lines(server.process(), [](const auto& l) { return starts_with(l, "Refused "); }), 1);
    EXPECT_EQ(count_lines(server.process(), [](const auto& l) { return starts_with(l, "Users Number = 6"); }), 0);
}

// Refusals are logged once per client address a second, for a bounded
// number of addresses, so that a flood of connections cannot flood the log.
class ListenerRefusals : public ::testing::Test {
protected:
    Server server{[] {
        Server::Options options;
        options.limits = TEST_LIMITS + "max_clients = 1\n";
        return options;
    }()};
    FtpClient holder;

    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(holder.connect(server.port()));
        ASSERT_TRUE(server.process().wait_out_line("Users Number = 1: Max = 1"));
    }

    // Connects from source, reads the refusal; false when the client was not refused.
    bool refused_from(const std::string& source)
    {
        Connection client;
        return client.connect(server.port(), "127.0.0.1", source) && client.read_all() == TOO_MANY;
    }

    long refusal_lines(const std::string& address)
    {
        const std::string line = "Refused " + address + ": too many users (1 of 1)";
        return count_lines(server.process(), [&line](const std::string& l) { return l == line; });
    }
};

TEST_F(ListenerRefusals, AFloodFromOneAddressIsLoggedOnceASecond)
{
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(refused_from("127.0.0.1")) << i;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(refused_from("127.0.0.2")) << i;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    // Every other address has its own line.
    ASSERT_TRUE(server.process().wait_out_line("Refused 127.0.0.2: too many users (1 of 1)"));
    EXPECT_GE(refusal_lines("127.0.0.1"), 1);
    EXPECT_LE(refusal_lines("127.0.0.1"), 1 + seconds) << "30 refusals in " << seconds << " s";
    EXPECT_LE(refusal_lines("127.0.0.2"), 1 + seconds);

    // A second on, the same address is logged again.
    const std::size_t before = server.process().out_lines().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(REFUSAL_LOG_INTERVAL_MS + 100));
    ASSERT_TRUE(refused_from("127.0.0.1"));
    EXPECT_TRUE(server.process().wait_out_line("Refused 127.0.0.1: too many users (1 of 1)", DEFAULT_TIMEOUT, before));
}

TEST_F(ListenerRefusals, AFloodFromManyAddressesIsLoggedForABoundedNumberOfThem)
{
    // One refusal each from more addresses than the server keeps track of.
    constexpr int ADDRESSES = REFUSAL_LOG_ADDRESSES + 8;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < ADDRESSES; ++i)
        ASSERT_TRUE(refused_from("127.0.1." + std::to_string(i + 1))) << i;
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // A connection from the holder's address after them: its line, if it
    // has one, comes after every line of the flood.
    ASSERT_TRUE(holder.command("NOOP") == LOGIN_FIRST);
    ASSERT_TRUE(server.process().wait_out_line("530 User name required first or \"quit\"."));
    const long logged =
        count_lines(server.process(), [](const std::string& l) { return starts_with(l, "Refused 127.0.1."); });
    if (elapsed < std::chrono::milliseconds(REFUSAL_LOG_INTERVAL_MS)) {
        EXPECT_EQ(logged, REFUSAL_LOG_ADDRESSES);
    } else {
        // A slow machine: the first lines' time is over before the last refusals.
        EXPECT_GE(logged, REFUSAL_LOG_ADDRESSES);
        EXPECT_LE(logged, ADDRESSES);
    }
}

TEST_F(Listener, FreedSlotServesTheNextClient)
{
    auto clients = connect_clients(5);
    EXPECT_EQ(clients[2].command("QUIT"), GOOD_BYE);
    ASSERT_TRUE(clients[2].connection().closed_by_peer());
    ASSERT_TRUE(server.process().wait_out([](const auto& l) { return l.find("-  disconnected.") != std::string::npos; }));

    // The count is back to four once the session has ended; the next client
    // is served and brings it to five again.
    FtpClient next;
    std::string banner;
    for (int attempt = 0; attempt < 50 && banner != BANNER; ++attempt) {
        ASSERT_TRUE(next.connect(server.port()));
        banner = next.banner();
        if (banner != BANNER)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(banner, BANNER);
    auto first = server.process().wait_out_line("Users Number = 5: Max = 5");
    ASSERT_TRUE(first);
    EXPECT_TRUE(server.process().wait_out_line("Users Number = 5: Max = 5", DEFAULT_TIMEOUT, *first + 1));
    EXPECT_EQ(next.command("NOOP"), LOGIN_FIRST);
}

TEST_F(Listener, ClientsConnectingAtOnceGetSessionsOfTheirOwn)
{
    std::vector<Connection> raw(5);
    for (Connection& c : raw)
        ASSERT_TRUE(c.connect(server.port()));
    for (Connection& c : raw)
        EXPECT_EQ(c.read_until("\n\r"), BANNER);
    // Each session keeps its own login state.
    ASSERT_TRUE(raw[0].send_raw("USER bob\r\n"));
    EXPECT_EQ(raw[0].read_until("\n\r"), "331 User name's been done. Password expected next.\n\r");
    for (std::size_t i = 1; i < raw.size(); ++i) {
        ASSERT_TRUE(raw[i].send_raw("PASS secret\r\n"));
        EXPECT_EQ(raw[i].read_until("\n\r"), LOGIN_FIRST);
    }
    EXPECT_TRUE(server.process().wait_out_line("Users Number = 5: Max = 5"));
}

TEST_F(Listener, BurstOfClientsIsServedOrRefusedNeverLeftHanging)
{
    // Eight clients connect back to back before any reads: five sessions and
    // three refusals, and every one of them hears from the server.
    constexpr int CLIENTS = 8;
    std::vector<Connection> raw(CLIENTS);
    for (Connection& c : raw)
        ASSERT_TRUE(c.connect(server.port()));
    int banners = 0, refusals = 0;
    for (Connection& c : raw) {
        const std::string first = c.read_until("\n\r", 3000ms);
        banners += first == BANNER;
        refusals += first == TOO_MANY;
        EXPECT_TRUE(first == BANNER || first == TOO_MANY) << printable(first);
    }
    EXPECT_EQ(banners, 5);
    EXPECT_EQ(refusals, CLIENTS - 5);
}

TEST_F(Listener, ClientThatClosesItsConnectionEndsItsSession)
{
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    client.connection().close();
    EXPECT_TRUE(server.process().wait_out([](const auto& l) { return l.find(" >> - bob -  disconnected.") != std::string::npos; }));
}

TEST_F(Listener, ClientThatResetsItsConnectionEndsItsSession)
{
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    client.connection().reset();
    EXPECT_TRUE(server.process().wait_out([](const auto& l) { return l.find(" >> - bob -  disconnected.") != std::string::npos; }));
    // The server is still serving.
    FtpClient after;
    ASSERT_TRUE(after.connect(server.port()));
    EXPECT_EQ(after.command("QUIT"), GOOD_BYE);
}

// CPU time (user + system, in clock ticks) the server process has used.
long cpu_ticks(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(Listener, IdleSessionsDoNotSpin)
{
    auto clients = connect_clients(3);
    ASSERT_TRUE(clients[0].login("bob", "secret"));
    // A command that leaves the session waiting, and a half-sent line.
    EXPECT_EQ(clients[0].command("NOOP"), UNKNOWN);
    ASSERT_TRUE(clients[1].connection().send_raw("NO"));
    EXPECT_EQ(clients[1].read_reply(200ms), LOGIN_FIRST);
    const long before = cpu_ticks(server.process().pid());
    std::this_thread::sleep_for(1000ms);
    const long used = cpu_ticks(server.process().pid()) - before;
    // A spinning session thread would use the whole second (100 ticks).
    EXPECT_LT(used, 10) << "ticks used while idle";
}

TEST_F(Listener, TermSignalEndsTheServerWithSessionsOpen)
{
    auto clients = connect_clients(4);
    ASSERT_TRUE(clients[0].login("bob", "secret"));
    ASSERT_TRUE(clients[1].connection().send_raw("USER bo"));
    auto code = server.stop();
    ASSERT_TRUE(code.has_value()) << "the server did not stop";
    EXPECT_EQ(*code, 0);
    for (FtpClient& client : clients) {
        client.connection().read_for(50ms);
        EXPECT_TRUE(client.connection().closed_by_peer(1000ms));
    }
}

TEST_F(Listener, InterruptSignalEndsTheServerToo)
{
    auto clients = connect_clients(1);
    server.process().signal(SIGINT);
    auto code = server.process().wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// The descriptor limit that leaves the process exactly count descriptors
// free: the numbers below it that it has not open, where its next ones go.
std::uint64_t limit_leaving_free(int pid, int count)
{
    std::set<int> open;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        open.insert(std::stoi(entry.path().filename().string()));
    int limit = 0;
    for (int free = 0; free < count; ++limit)
        free += open.count(limit) == 0 ? 1 : 0;
    return static_cast<std::uint64_t>(limit);
}

// Out of descriptors, an accept fails as long as they stay used up. The
// server pauses accepting instead of retrying at once, says so once per
// pause, and serves the waiting client once a descriptor is free again.
TEST(ListenerLimits, AcceptOutOfDescriptorsPausesAndServesOnceOneIsFree)
{
    // Since the control connections are no longer registered for
    // notifications, no session meets the notifier's type before the paused
    // listener does, with no descriptor left.
    if (TYPE_CHECKS_NEED_DESCRIPTORS)
        GTEST_SKIP() << "this build's type checks need descriptors of their own";
    // What an idle server has open; the limited server gets room for three
    // more.
    Server::Options options;
    {
        Server probe;
        ASSERT_TRUE(probe.started());
        options.openFileLimit = limit_leaving_free(probe.process().pid(), 3);
    }
    Server server(options);
    ASSERT_TRUE(server.started());
    // A whole session while descriptors are left. The sanitizer build's
    // dynamic type checks need a spare pair of descriptors the first time
    // they meet a type; after this one they have met all a session uses.
    {
        FtpClient first;
        ASSERT_TRUE(first.connect(server.port()));
        EXPECT_EQ(first.command("QUIT"), GOOD_BYE);
        EXPECT_TRUE(first.connection().closed_by_peer());
    }

    // Clients until one is left waiting without its banner.
    std::vector<Connection> served;
    Connection waiting;
    for (int i = 0; i < 5 && !waiting.connected(); ++i) {
        Connection client;
        ASSERT_TRUE(client.connect(server.port()));
        const std::string banner = client.read_until("\n\r", 1000ms);
        if (banner.empty()) {
            waiting = std::move(client);
        } else {
            ASSERT_EQ(banner, BANNER);
            served.push_back(std::move(client));
        }
    }
    ASSERT_TRUE(waiting.connected()) << "the descriptors were never used up";
    ASSERT_FALSE(served.empty()) << "no room for even one client";

    // Over a bounded while: a handful of reports, not one per retry.
    std::this_thread::sleep_for(1500ms);
    const auto errors = server.process().err_lines();
    const auto reports = std::count(errors.begin(), errors.end(), "Windows Socket Error: 'accept' error.\\x0a Application failed");
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, 10) << "the failing accept is retried without a pause";

    // A descriptor comes free: the waiting client is greeted and served.
    ASSERT_TRUE(served.front().send_raw("QUIT\r\n"));
    EXPECT_EQ(served.front().read_until("\n\r"), GOOD_BYE);
    EXPECT_TRUE(served.front().closed_by_peer());
    EXPECT_EQ(waiting.read_until("\n\r", 3000ms), BANNER);
    ASSERT_TRUE(waiting.send_raw("QUIT\r\n"));
    EXPECT_EQ(waiting.read_until("\n\r"), GOOD_BYE);
}

TEST(ListenerStart, PortInUseStopsTheConsoleServer)
{
    Server first;
    ASSERT_TRUE(first.started());
    TempDir dir;
    make_dir(dir / "root");
    write_file(dir / "s.toml", settings_text(first.port(), dir / "root", {{"bob", "secret"}}));
    Process second;
    ASSERT_TRUE(second.start({server_binary(), "--headless", "--config", dir / "s.toml"}));
    auto code = second.wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    auto errors = second.err_lines();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[1].find("Windows Socket Error"), std::string::npos) << errors[1];
    EXPECT_NE(errors[1].find("'bind' error."), std::string::npos) << errors[1];
    EXPECT_EQ(second.out_lines().size(), 0u) << "no start line without a listener";
    // The first server is unharmed.
    FtpClient client;
    ASSERT_TRUE(client.connect(first.port()));
    EXPECT_EQ(client.banner(), BANNER);
}

// What standard error gets: one line that says where, why, and what would
// likely mend it, then the dialect's own 'bind' and 'listen' lines.
std::vector<std::string> failed_start_lines(const std::string& listenAddress, int port,
                                            std::optional<std::pair<unsigned, unsigned>> runAs = std::nullopt)
{
    TempDir dir;
    make_dir(dir / "root");
    write_file(dir / "s.toml", settings_text(port, dir / "root", {{"bob", "secret"}}, listenAddress));
    std::string binary = server_binary();
    if (runAs) {
        // Another user must be able to reach and read them, and to run the
        // program wherever the build tree is: a copy beside them.
        namespace fs = std::filesystem;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        binary = dir / "kavlune-ftpd";
        fs::copy_file(server_binary(), binary);
    }
    Process server;
    if (runAs)
        server.run_as(runAs->first, runAs->second);
    EXPECT_TRUE(server.start({binary, "--headless", "--config", dir / "s.toml"}));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_TRUE(server.out_lines().empty()) << "no start line without a listener";
    return server.err_lines();
}

std::vector<std::string> dialect_lines_and(const std::string& why)
{
    return {why, "Windows Socket Error: 'bind' error.\\x0a Application failed",
            "Windows Socket Error: 'listen' error.\\x0a Application failed"};
}

TEST(ListenerStart, APortThatAnotherSocketHoldsIsExplained)
{
    DataListener holder; // a plain listening socket of the test's own
    ASSERT_TRUE(holder.listening());
    const std::string port = std::to_string(holder.port());
    EXPECT_EQ(failed_start_lines("127.0.0.1", holder.port()),
              dialect_lines_and("kavlune-ftpd: cannot listen on 127.0.0.1 port " + port +
                                ": Address already in use (another server listens there)"));
}

TEST(ListenerStart, AnAddressOfNoInterfaceIsExplained)
{
    const int port = free_port();
    // 192.0.2.1 is kept for documentation: no interface has it.
    EXPECT_EQ(failed_start_lines("192.0.2.1", port),
              dialect_lines_and("kavlune-ftpd: cannot listen on 192.0.2.1 port " + std::to_string(port) +
                                ": Cannot assign requested address (no interface of this machine has that address)"));
}

// The lowest port an unprivileged process may bind, as the kernel has it.
int lowest_unprivileged_port()
{
    std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int port = 1024;
    setting >> port;
    return port;
}

TEST(ListenerStart, APrivilegedPortForAUserIsExplained)
{
    const int unprivileged = lowest_unprivileged_port();
    if (unprivileged <= 1)
        GTEST_SKIP() << "this machine lets every user bind every port (ip_unprivileged_port_start is "
                     << unprivileged << ")";
    // As root the server is run as nobody; any other user runs it as itself.
    std::optional<std::pair<unsigned, unsigned>> runAs;
    if (::geteuid() == 0)
        runAs = std::make_pair(65534u, 65534u);
    // Below the limit the permission check comes first, whoever holds the port.
    const int port = unprivileged - 1;
    EXPECT_EQ(failed_start_lines("127.0.0.1", port, runAs),
              dialect_lines_and("kavlune-ftpd: cannot listen on 127.0.0.1 port " + std::to_string(port) +
                                ": Permission denied (ports below " + std::to_string(unprivileged) +
                                " need root or CAP_NET_BIND_SERVICE)"));
}

TEST(ListenerStart, RestartOnTheSamePortWhileConnectionsLinger)
{
    TempDir dir;
    make_dir(dir / "root");
    const int port = free_port();
    write_file(dir / "s.toml", settings_text(port, dir / "root", {{"bob", "secret"}}));
    for (int run = 0; run < 2; ++run) {
        Process server;
        ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", dir / "s.toml"}));
        ASSERT_TRUE(server.wait_out([](const auto& l) { return starts_with(l, "Server Started at Time:"); }))
            << "run " << run;
        // The server closes first, leaving its side of the connection in TIME_WAIT.
        FtpClient client;
        ASSERT_TRUE(client.connect(port));
        EXPECT_EQ(client.command("QUIT"), GOOD_BYE);
        EXPECT_TRUE(client.connection().closed_by_peer());
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(), 0);
    }
}

} // namespace
