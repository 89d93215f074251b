// Console mode against the real binary when its standard output is not
// read: sessions and new clients are served all the same, what did not fit
// is counted and reported in its place once output moves again, the lines
// keep their order, and a stop writes out what is queued without hanging on
// a reader that never comes back.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace {

using namespace kt;
using namespace kt::reply;

// A line written by the logging of one command, the argument as the log
// shows it.
const std::string LONG_ARGUMENT(16000, 'x');
const std::regex DROPPED_NOTICE(R"(\((\d+) log lines? dropped: output was not being read\))");
// "{clock}" at the start of an expected line stands for the log clock.
const std::string CLOCK = "{clock}";

bool matches(const std::string& line, const std::string& expected)
{
    if (expected.rfind(CLOCK, 0) != 0)
        return line == expected;
    const std::string rest = expected.substr(CLOCK.size());
    return line.size() > rest.size() && line.compare(line.size() - rest.size(), rest.size(), rest) == 0 &&
           std::regex_match(line.substr(0, line.size() - rest.size()), std::regex(R"(\d{1,2}:\d{1,2}:\d{1,2})"));
}

// The console server on a free port whose standard output is held unread
// from the start.
class StalledOutput : public ::testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    Process server;

    void SetUp() override
    {
        make_dir(dir / "root");
        write_file(dir / "s.toml", settings_text(port, dir / "root", {{"bob", "secret"}}));
        server.hold_output();
        ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", dir / "s.toml"}));
    }

    // Connects once the server listens (its start line cannot be waited for).
    bool connect(FtpClient& client)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (client.connect(port))
                return client.banner() == BANNER;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Each command logs three lines, one of them LONG_ARGUMENT.
    void send_long_commands(FtpClient& client, int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(client.command("NOOP " + LONG_ARGUMENT, 2000ms), UNKNOWN) << "command " << i;
    }
};

// The lines the log gets for a login as bob, then count long commands.
std::vector<std::string> login_and_long_commands(int count)
{
    std::vector<std::string> lines = {"user", "bob", "331 User name's been done. Password expected next.",
                                      "pass", "",    CLOCK + " >> - bob -  connected.",
                                      "230 Password's been accepted. You're logged in."};
    for (int i = 0; i < count; ++i) {
        lines.push_back("noop");
        lines.push_back(LONG_ARGUMENT);
        lines.push_back("500 Unknown command.");
    }
    return lines;
}

TEST_F(StalledOutput, SessionsGoOnAndTheDroppedLinesAreReportedInTheirPlace)
{
    // Nearly 2 MB of log: more than the pipe and the queue together hold.
    constexpr int COMMANDS = 120;
    FtpClient first;
    ASSERT_TRUE(connect(first));
    ASSERT_TRUE(first.login("bob", "secret"));
    ASSERT_NO_FATAL_FAILURE(send_long_commands(first, COMMANDS));
    // A new client is still greeted and served.
    FtpClient second;
    ASSERT_TRUE(second.connect(port));
    EXPECT_EQ(second.banner(), BANNER);
    EXPECT_EQ(second.command("QUIT", 2000ms), GOOD_BYE);
    EXPECT_TRUE(second.connection().closed_by_peer());
    EXPECT_EQ(first.command("QUIT", 2000ms), GOOD_BYE);
    EXPECT_TRUE(first.connection().closed_by_peer());

    server.release_output();
    auto last = server.wait_out([](const std::string& l) { return l.find(" - bob -  disconnected.") != std::string::npos; });
    ASSERT_TRUE(last) << "the log did not resume";

    std::vector<std::string> expected = {"Server Started at Time:", "Users Number = 1: Max = 5"};
    for (const std::string& line : login_and_long_commands(COMMANDS))
        expected.push_back(line);
    for (const char* line : {"Users Number = 2: Max = 5", "quit", "", "221 Good bye."})
        expected.push_back(line);
    expected.push_back(CLOCK + " >> -  -  disconnected.");
    for (const char* line : {"quit", "", "221 Good bye."})
        expected.push_back(line);
    expected.push_back(CLOCK + " >> - bob -  disconnected.");

    // Every line shown is the next expected one, except a notice, which
    // stands for as many lines as it counts, in their place.
    const std::vector<std::string> lines = server.out_lines();
    std::size_t next = 0;
    std::uint64_t dropped = 0;
    int notices = 0;
    for (const std::string& line : lines) {
        std::smatch count;
        if (std::regex_match(line, count, DROPPED_NOTICE)) {
            ++notices;
            const std::uint64_t n = std::stoull(count[1]);
            EXPECT_GT(n, 0u);
            dropped += n;
            next += n;
            continue;
        }
        ASSERT_LT(next, expected.size()) << "more lines than were logged: " << printable(line.substr(0, 80));
        if (next == 0)
            EXPECT_EQ(line.rfind(expected[0], 0), 0u) << line;
        else
            EXPECT_TRUE(matches(line, expected[next])) << "line " << next << ": " << printable(line.substr(0, 80));
        ++next;
    }
    EXPECT_EQ(next, expected.size()) << "lines seen and counted as dropped do not add up to those logged";
    EXPECT_GE(notices, 1);
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(server.err_lines().empty());
}

// SIGTERM while nothing reads: once the reader comes back, every line queued
// before the stop is there, the last the session's disconnection.
TEST_F(StalledOutput, AStopWritesOutWhatIsQueued)
{
    // More than the pipe holds, less than the queue.
    constexpr int COMMANDS = 20;
    FtpClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.login("bob", "secret"));
    ASSERT_NO_FATAL_FAILURE(send_long_commands(client, COMMANDS));
    server.signal(SIGTERM);
    // The stop has ended the session; the server now writes out its queue.
    EXPECT_TRUE(client.connection().closed_by_peer());
    server.release_output();
    EXPECT_EQ(server.wait_exit(), 0);

    const std::vector<std::string> lines = server.out_lines();
    std::vector<std::string> expected = {"Users Number = 1: Max = 5"};
    for (const std::string& line : login_and_long_commands(COMMANDS))
        expected.push_back(line);
    expected.push_back(CLOCK + " >> - bob -  disconnected.");
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines[0].rfind("Server Started at Time:", 0), 0u) << lines[0];
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(matches(lines[i + 1], expected[i])) << "line " << i + 1 << ": " << printable(lines[i + 1].substr(0, 80));
}

// A reader that never comes back does not keep the stopped server alive.
TEST_F(StalledOutput, AStopDoesNotWaitForeverForTheReader)
{
    FtpClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.login("bob", "secret"));
    ASSERT_NO_FATAL_FAILURE(send_long_commands(client, 20));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10000ms), 0) << "the stop hangs on output nobody reads";
}

} // namespace
