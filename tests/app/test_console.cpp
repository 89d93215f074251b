// Console mode against the real binary when its standard output is not
// read: sessions and new clients are served all the same, what did not fit
// is counted and reported in its place once output moves again, the lines
// keep their order, and a stop writes out what is queued without hanging on
// a reader that never comes back. On a file, a command's lines are written
// before its reply; on a socket, nobody reading holds up no session either.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <optional>

namespace {

using namespace kt;
using namespace kt::reply;

// The longest argument the log shows whole.
const std::string LONG_ARGUMENT(512, 'x');
// "{clock}" at the start of an expected line stands for the log clock.
const std::string CLOCK = "{clock}";

// The count a "(N log lines dropped: output was not being read)" line
// gives, or nothing for any other line.
std::optional<std::uint64_t> dropped_count(const std::string& line)
{
    std::size_t end = 1;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
        ++end;
    if (line.empty() || line[0] != '(' || end == 1 || end - 1 > 18)
        return std::nullopt;
    const std::string rest = line.substr(end);
    const std::uint64_t count = std::stoull(line.substr(1, end - 1));
    const bool one = count == 1;
    if (rest != (one ? " log line dropped: output was not being read)" : " log lines dropped: output was not being read)"))
        return std::nullopt;
    return count;
}

// H:M:S with one or two digits each.
bool is_clock(const std::string& text)
{
    int fields = 0;
    std::size_t at = 0;
    while (at <= text.size() && fields < 3) {
        std::size_t digits = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 2) {
            ++at;
            ++digits;
        }
        if (digits == 0)
            return false;
        ++fields;
        if (fields < 3) {
            if (at >= text.size() || text[at] != ':')
                return false;
            ++at;
        }
    }
    return fields == 3 && at == text.size();
}

bool matches(const std::string& line, const std::string& expected)
{
    if (expected.rfind(CLOCK, 0) != 0)
        return line == expected;
    const std::string rest = expected.substr(CLOCK.size());
    return line.size() > rest.size() && line.compare(line.size() - rest.size(), rest.size(), rest) == 0 &&
           is_clock(line.substr(0, line.size() - rest.size()));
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
    // About 1.4 MB of log in fewer lines than the queue holds: more bytes
    // than the pipe and the queue together take.
    constexpr int COMMANDS = 2600;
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

    std::vector<std::string> expected = {"Server Started at Time:", "Users Number = 1: Max = 5"};
    for (const std::string& line : login_and_long_commands(COMMANDS))
        expected.push_back(line);
    for (const char* line : {"Users Number = 2: Max = 5", "quit", "", "221 Good bye."})
        expected.push_back(line);
    expected.push_back(CLOCK + " >> -  -  disconnected.");
    for (const char* line : {"quit", "", "221 Good bye."})
        expected.push_back(line);
    expected.push_back(CLOCK + " >> - bob -  disconnected.");

    // Output moves again: wait until every line logged is either shown or
    // counted in a notice.
    server.release_output();
    auto accounted = [this] {
        std::size_t count = 0;
        for (const std::string& line : server.out_lines())
            count += dropped_count(line).value_or(1);
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (accounted() < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // From here on nothing is dropped: a later session's lines all appear.
    FtpClient third;
    ASSERT_TRUE(third.connect(port));
    EXPECT_EQ(third.command("USER carol", 2000ms), PASSWORD_EXPECTED);
    EXPECT_EQ(third.command("QUIT", 2000ms), GOOD_BYE);
    EXPECT_TRUE(third.connection().closed_by_peer());
    for (const char* line : {"Users Number = 1: Max = 5", "user", "carol",
                             "331 User name's been done. Password expected next.", "quit", "", "221 Good bye."})
        expected.push_back(line);
    expected.push_back(CLOCK + " >> - carol -  disconnected.");
    ASSERT_TRUE(server.wait_out([](const std::string& l) { return l.find(" - carol -  disconnected.") != std::string::npos; }))
        << "the log did not resume";

    // Every line shown is the next expected one, except a notice, which
    // stands for as many lines as it counts, in their place.
    const std::vector<std::string> lines = server.out_lines();
    std::size_t next = 0;
    std::uint64_t dropped = 0;
    int notices = 0;
    for (const std::string& line : lines) {
        if (const std::optional<std::uint64_t> n = dropped_count(line)) {
            ++notices;
            EXPECT_GT(*n, 0u);
            dropped += *n;
            next += *n;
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
    EXPECT_TRUE(errors_after_start(server).empty());
}

// SIGTERM while nothing reads: once the reader comes back, every line queued
// before the stop is there, the last the session's disconnection.
TEST_F(StalledOutput, AStopWritesOutWhatIsQueued)
{
    // More than the pipe holds, less than the queue.
    constexpr int COMMANDS = 400;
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
    ASSERT_NO_FATAL_FAILURE(send_long_commands(client, 400));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10000ms), 0) << "the stop hangs on output nobody reads";
}

// Standard output on a file: each command's lines are in the file by the
// time its reply arrives (the reply's own line may follow just after).
TEST(ConsoleOnAFile, ACommandsLinesAreWrittenBeforeItsReply)
{
    TempDir dir;
    const int port = free_port();
    make_dir(dir / "root");
    write_file(dir / "s.toml", settings_text(port, dir / "root", {{"bob", "secret"}}));
    const std::string out = dir / "out.log";
    Process server;
    ASSERT_TRUE(server.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$KAVLUNE_TEST_OUT\"", server_binary(),
                              "--headless", "--config", dir / "s.toml"},
                             {"KAVLUNE_TEST_OUT=" + out}));
    ASSERT_TRUE(server.wait_err_line(LISTENING_PREFIX + "127.0.0.1 port " + std::to_string(port) + ", classic dialect"));
    FtpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.login("bob", "secret"));
    for (int i = 0; i < 50; ++i) {
        const std::string name = "d" + std::to_string(i);
        ASSERT_EQ(client.command("MKD " + name, 2000ms), DIR_CREATED);
        EXPECT_NE(read_file(out).find("\nmkd\n" + name + "\n"), std::string::npos) << name;
    }
    EXPECT_EQ(client.command("QUIT", 2000ms), GOOD_BYE);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10000ms), 0);
}

// Standard output on a stream socket, as a service manager's journal gives
// it: lines go out with sends that never wait. Nobody reading holds up no
// session; once the reader comes, the drops are reported and later lines
// all arrive, in order.
TEST(ConsoleOnASocket, NobodyReadingHoldsUpNoSessionAndTheDropsAreReported)
{
    // Over 2 MB of log: more than the socket's buffer and the queue together.
    constexpr int COMMANDS = 4000;
    TempDir dir;
    const int port = free_port();
    make_dir(dir / "root");
    write_file(dir / "s.toml", settings_text(port, dir / "root", {{"bob", "secret"}}));
    Process server;
    server.output_to_socket();
    server.hold_output();
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", dir / "s.toml"}));
    ASSERT_TRUE(server.wait_err_line(LISTENING_PREFIX + "127.0.0.1 port " + std::to_string(port) + ", classic dialect"));
    FtpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.login("bob", "secret"));
    for (int i = 0; i < COMMANDS; ++i)
        ASSERT_EQ(client.command("NOOP " + LONG_ARGUMENT, 2000ms), UNKNOWN) << "command " << i;
    EXPECT_EQ(client.command("QUIT", 2000ms), GOOD_BYE);
    EXPECT_TRUE(client.connection().closed_by_peer());

    // The last lines may have found the queue full too. Once every line
    // logged so far is shown or counted in a notice, a later session's lines
    // all arrive, in order.
    server.release_output();
    // The start and user-count lines, the login's seven, three per command,
    // and QUIT's three with the disconnection.
    const std::size_t logged = 2 + 7 + 3 * static_cast<std::size_t>(COMMANDS) + 4;
    auto accounted = [&server] {
        std::size_t count = 0;
        for (const std::string& line : server.out_lines())
            count += dropped_count(line).value_or(1);
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (accounted() < logged && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(accounted(), logged);
    FtpClient later;
    ASSERT_TRUE(later.connect(port));
    EXPECT_EQ(later.command("USER carol", 2000ms), PASSWORD_EXPECTED);
    EXPECT_EQ(later.command("QUIT", 2000ms), GOOD_BYE);
    EXPECT_TRUE(later.connection().closed_by_peer());
    ASSERT_TRUE(server.wait_out([](const std::string& l) { return l.find(" - carol -  disconnected.") != std::string::npos; }))
        << "the log did not resume";
    const std::vector<std::string> lines = server.out_lines();
    std::uint64_t dropped = 0;
    for (const std::string& line : lines)
        dropped += dropped_count(line).value_or(0);
    EXPECT_GT(dropped, 0u);
    const std::vector<std::string> expected = {"Users Number = 1: Max = 5", "user", "carol",
                                               "331 User name's been done. Password expected next.", "quit", "",
                                               "221 Good bye.", CLOCK + " >> - carol -  disconnected."};
    ASSERT_GE(lines.size(), expected.size());
    const std::size_t first = lines.size() - expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(matches(lines[first + i], expected[i])) << i << ": " << printable(lines[first + i].substr(0, 80));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10000ms), 0);
}

} // namespace
