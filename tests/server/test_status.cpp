// The status endpoint against the real server: scraped with curl as a
// monitoring system would, the text read by a strict OpenMetrics parser
// (tests/server/metrics_check.py), its counters after real sessions, and
// the bounds of its work: other paths and methods, an over-long request,
// a client that sends nothing, a port that is taken.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kt;

const std::string CHECKER = KAVLUNE_SOURCE_DIR "/tests/server/metrics_check.py";
const std::string STD_BANNER = "220 Kavlune Ftp-Server ready.\r\n";

struct Scrape {
    int code = 0;
    std::string contentType;
    std::string body;
};

// curl's fetch of url: the status code, the Content-Type and the body.
Scrape curl(const std::string& url, const TempDir& dir, const std::vector<std::string>& extra = {})
{
    Scrape got;
    Process fetch;
    std::vector<std::string> args = {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "10",
                                      "--dump-header", dir / "head", "--output", dir / "body"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    if (!fetch.start(args) || fetch.wait_exit(15000ms) != 0)
        return got;
    const std::string head = read_file(dir / "head");
    const std::string status = "HTTP/1.1 ";
    if (head.rfind(status, 0) == 0 && head.size() > status.size() + 3 && head[status.size() + 3] == ' ')
        got.code = std::stoi(head.substr(status.size(), 3));
    const std::string field = "\r\nContent-Type: ";
    if (const std::size_t at = head.find(field); at != std::string::npos)
        got.contentType = head.substr(at + field.size(), head.find("\r\n", at + field.size()) - at - field.size());
    got.body = exists(dir / "body") ? read_file(dir / "body") : "";
    return got;
}

// The samples of an exposition as the strict parser reads them, one line
// each; empty when it refuses the text.
std::vector<std::string> parsed_samples(const std::string& text, const TempDir& dir)
{
    write_file(dir / "exposition", text);
    Process checker;
    if (!checker.start({"/usr/bin/python3", CHECKER, dir / "exposition"}))
        return {};
    const std::optional<int> code = checker.wait_exit(15000ms);
    EXPECT_EQ(code, 0) << (checker.err_lines().empty() ? "" : checker.err_lines()[0]);
    return code == 0 ? checker.out_lines() : std::vector<std::string>{};
}

bool has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct StatusServer {
    int statusPort = free_port();
    Server server;
    explicit StatusServer(const std::string& lines = "")
        : server([this, &lines] {
              Server::Options options;
              options.limits = TEST_LIMITS + "profile = \"standard\"\nstatus_listen = \"127.0.0.1:" +
                               std::to_string(statusPort) + "\"\n" + lines;
              return options;
          }())
    {
    }
    [[nodiscard]] std::string url(const std::string& path = "/metrics") const
    {
        return "http://127.0.0.1:" + std::to_string(statusPort) + path;
    }
};

// The port of a 227 reply.
int pasv_port(const std::string& reply)
{
    const std::size_t open = reply.find('(');
    unsigned f[6] = {};
    if (open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6)
        return 0;
    return static_cast<int>(f[4] * 256 + f[5]);
}

TEST(StatusEndpoint, ScrapedCountersFollowRealSessions)
{
    StatusServer status("max_clients_per_address = 3\n");
    ASSERT_TRUE(status.server.started());
    TempDir dir;
    write_file(status.server.root_path("a.txt"), "hello");

    // Logged in: a download, an upload and a download whose data connection fails.
    StdClient user;
    ASSERT_TRUE(user.connect(status.server.port()));
    ASSERT_TRUE(user.login("bob", "secret"));
    const int port = pasv_port(user.command("PASV"));
    ASSERT_NE(port, 0);
    ASSERT_TRUE(user.connection().send_raw("RETR a.txt\r\n"));
    Connection download;
    ASSERT_TRUE(download.connect(port));
    EXPECT_EQ(download.read_all(), "hello");
    EXPECT_EQ(user.read_reply(), "150 Opening data connection.\r\n");
    EXPECT_EQ(user.read_reply(), "226 Transfer complete.\r\n");
    DataListener sink;
    const TransferResult upload = send_transfer(user, sink, "STOR b.txt", "1234567");
    EXPECT_EQ(upload.final, "226 Transfer complete.\r\n");
    ASSERT_EQ(user.command("PORT " + closed_port_argument()), "200 PORT command successful.\r\n");
    EXPECT_EQ(user.command("RETR a.txt"), "150 Opening data connection.\r\n");
    EXPECT_EQ(user.read_reply(), "425 Can't open data connection.\r\n");
    // Not logged in, after a wrong password.
    StdClient guesser;
    ASSERT_TRUE(guesser.connect(status.server.port()));
    ASSERT_EQ(guesser.command("USER bob"), "331 Password required.\r\n");
    ASSERT_EQ(guesser.command("PASS wrong"), "530 Login incorrect.\r\n");
    // A third connection of the address is its last; a fourth is refused.
    StdClient third;
    ASSERT_TRUE(third.connect(status.server.port()));
    Connection fourth;
    ASSERT_TRUE(fourth.connect(status.server.port()));
    EXPECT_EQ(fourth.read_all(), "421 Too many connections from your address, try again later.\r\n");
    third.command("QUIT");
    ASSERT_TRUE(third.connection().closed_by_peer());
    ASSERT_TRUE(status.server.process().wait_out_line("Users Number = 3: Max = 50"));

    // The third session's end may still be under way: its count is looked at within a bound.
    std::vector<std::string> samples;
    Scrape scrape;
    for (int i = 0; i < 50 && !has(samples, "kavlune_sessions{state=\"login\"} 1"); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(50ms);
        scrape = curl(status.url(), dir);
        ASSERT_EQ(scrape.code, 200);
        samples = parsed_samples(scrape.body, dir);
    }
    EXPECT_EQ(scrape.contentType, "application/openmetrics-text; version=1.0.0; charset=utf-8");
    for (const char* expected : {
             "kavlune_sessions{state=\"login\"} 1",
             "kavlune_sessions{state=\"logged_in\"} 1",
             "kavlune_sessions{state=\"transfer\"} 0",
             "kavlune_max_clients 50",
             "kavlune_logins_total 1",
             "kavlune_login_failures_total 1",
             "kavlune_login_bans_total 0",
             "kavlune_banned_addresses 0",
             "kavlune_connections_refused_total{reason=\"per_address\"} 1",
             "kavlune_connections_refused_total{reason=\"max_clients\"} 0",
             "kavlune_transfers_total{direction=\"download\"} 2",
             "kavlune_transfers_total{direction=\"upload\"} 1",
             "kavlune_transfer_bytes_total{direction=\"download\"} 5",
             "kavlune_transfer_bytes_total{direction=\"upload\"} 7",
             "kavlune_transfer_errors_total{direction=\"download\",reply=\"425\"} 1",
         })
        EXPECT_TRUE(has(samples, expected)) << expected << "\n" << scrape.body;
    const auto uptime = std::find_if(samples.begin(), samples.end(),
                                     [](const std::string& l) { return l.rfind("kavlune_uptime_seconds ", 0) == 0; });
    ASSERT_NE(uptime, samples.end());
    EXPECT_GT(std::stod(uptime->substr(23)), 0.0);
    // Numbers only: no name, address or path.
    for (const std::string& secret : {std::string("bob"), std::string("127.0.0.1"), status.server.root()})
        EXPECT_EQ(scrape.body.find(secret), std::string::npos) << secret;
}

TEST(StatusEndpoint, OtherPathsMethodsAndRequestsAreAnsweredAndClosed)
{
    StatusServer status;
    ASSERT_TRUE(status.server.started());
    TempDir dir;
    EXPECT_EQ(curl(status.url("/"), dir).code, 404);
    EXPECT_EQ(curl(status.url("/metrics/"), dir).code, 404);
    EXPECT_EQ(curl(status.url("/metrics?name=x"), dir).code, 200);
    EXPECT_EQ(curl(status.url(), dir, {"--request", "POST", "--data", "x"}).code, 405);
    const Scrape head = curl(status.url(), dir, {"--head"});
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(head.body.find("HTTP/1.1 200 OK\r\n"), 0u) << "--head writes the head as the body";

    // More than a request may be.
    Connection large;
    ASSERT_TRUE(large.connect(status.statusPort));
    ASSERT_TRUE(large.send_raw("GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(9000, 'x')));
    EXPECT_EQ(large.read_all().substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
    // Not HTTP.
    Connection garbage;
    ASSERT_TRUE(garbage.connect(status.statusPort));
    ASSERT_TRUE(garbage.send_raw("hello\r\n\r\n"));
    EXPECT_EQ(garbage.read_all().substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
}

TEST(StatusEndpoint, AClientThatSendsNothingIsDroppedAndSlowsNoSession)
{
    StatusServer status;
    ASSERT_TRUE(status.server.started());
    StdClient user;
    ASSERT_TRUE(user.connect(status.server.port()));
    ASSERT_TRUE(user.login("bob", "secret"));
    const auto began = std::chrono::steady_clock::now();
    Connection silent;
    ASSERT_TRUE(silent.connect(status.statusPort));
    // Sessions are answered meanwhile, while the endpoint still holds it.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(user.command("NOOP"), "200 NOOP ok.\r\n") << i;
    EXPECT_FALSE(silent.closed_by_peer(0ms));
    EXPECT_TRUE(silent.closed_by_peer(5000ms));
    const auto held = std::chrono::steady_clock::now() - began;
    EXPECT_GE(held, 1500ms);
    EXPECT_LT(held, 4000ms);
    // And the next scrape is served.
    TempDir dir;
    EXPECT_EQ(curl(status.url(), dir).code, 200);
}

TEST(StatusEndpoint, APortThatIsTakenIsExplainedAndTheConsoleStops)
{
    DataListener holder;
    ASSERT_TRUE(holder.listening());
    TempDir dir;
    make_dir(dir / "root");
    const std::string port = std::to_string(holder.port());
    write_file(dir / "s.toml", settings_text(free_port(), dir / "root", {{"bob", "secret"}}, "127.0.0.1",
                                             TEST_LIMITS + "status_listen = \"127.0.0.1:" + port + "\"\n"));
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", dir / "s.toml"}));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err_lines(), std::vector<std::string>{"kavlune-ftpd: cannot listen on 127.0.0.1 port " + port +
                                                           " for status_listen: Address already in use (another "
                                                           "server listens there)"});
    EXPECT_TRUE(server.out_lines().empty());
}

} // namespace
