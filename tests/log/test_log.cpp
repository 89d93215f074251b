// The activity log: its clock, how lines are shown, and the lines a session
// writes, in order, on the console.
#include "ftp_test_support.h"
#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>

namespace {

using namespace kt;

struct ClockCase {
    std::time_t utc;
    int hour, minute, second;
};

TEST(LogClock, IsUtcPlusThreeHoursWithinTheDay)
{
    const ClockCase cases[] = {
        {9 * 3600 + 5 * 60 + 7, 12, 5, 7},    // 09:05:07 UTC
        {20 * 3600 + 59 * 60 + 59, 23, 59, 59},
        {21 * 3600, 0, 0, 0},                 // the hour wraps instead of reading 24
        {23 * 3600 + 30 * 60 + 1, 2, 30, 1},
        {0, 3, 0, 0},
    };
    for (const ClockCase& c : cases) {
        LogClock clock = log_clock_at(c.utc);
        EXPECT_EQ(clock.hour, c.hour) << c.utc;
        EXPECT_EQ(clock.minute, c.minute) << c.utc;
        EXPECT_EQ(clock.second, c.second) << c.utc;
    }
}

TEST(LogDisplay, DropsTheClosingLfCrAndEscapesControlBytes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"221 Good bye.\n\r", "221 Good bye."},
        {"plain", "plain"},
        {"", ""},
        {"\n\r", ""},
        {"ends in lf\n", "ends in lf\\x0a"},
        {"cr lf\r\n", "cr lf\\x0d\\x0a"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"two\n\r\n\r", "two\\x0a\\x0d"},
    };
    for (const auto& [line, shown] : cases)
        EXPECT_EQ(log_display_text(line), shown) << printable(line);
}

// C1 controls, as raw bytes and in UTF-8, are escaped byte by byte; UTF-8
// text keeps every byte, including continuation bytes in 0x80 to 0x9f.
TEST(LogDisplay, EscapesC1ControlsAndKeepsUtf8Text)
{
    const std::pair<std::string, std::string> cases[] = {
        {"csi\x9b""2J", "csi\\x9b2J"},                       // raw 8-bit CSI
        {"\x80\x9f", "\\x80\\x9f"},                          // both ends of the raw range
        {"osc\x9d""0;t\x9c", "osc\\x9d0;t\\x9c"},              // raw OSC ... ST
        {"csi\xc2\x9b""2J", "csi\\xc2\\x9b2J"},                // U+009B in UTF-8
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},          // U+0080 and U+009F
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},                    // U+00A0 is text
        {"caf\xc3\xa9", "caf\xc3\xa9"},                      // e acute
        {"euro \xe2\x82\xac", "euro \xe2\x82\xac"},            // 0x82 inside a character
        {"\xe2\x80\x9c""q\xe2\x80\x9d", "\xe2\x80\x9cq\xe2\x80\x9d"}, // curly quotes
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},              // U+1F600
        {"latin1 \xe9t\xe9", "latin1 \xe9t\xe9"},              // bytes above 0x9f pass
        {"cut \xe2\x82", "cut \xe2\\x82"},                   // a character cut short
        {"overlong \xe0\x82\x9b", "overlong \xe0\\x82\\x9b"},  // U+009B, overlong: not a character
        {"surrogate \xed\xa0\x80", "surrogate \xed\xa0\\x80"},
        {"\xc2", "\xc2"},                                    // a lead byte at the end
        {"\xc2\x9b\n\r", "\\xc2\\x9b"},                      // a reply still loses its LF CR
    };
    for (const auto& [line, shown] : cases)
        EXPECT_EQ(log_display_text(line), shown) << printable(line);
}

// The seconds of the day a log clock text stands for, when it is one as the
// log prints it: "H:M:S", plain numbers without leading zeros, within the day.
std::optional<int> clock_seconds(const std::string& text)
{
    const int limits[] = {23, 59, 59};
    int fields[3] = {};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && (at >= text.size() || text[at++] != ':'))
            return std::nullopt;
        const std::size_t from = at;
        while (at < text.size() && at - from < 2 && text[at] >= '0' && text[at] <= '9')
            fields[i] = fields[i] * 10 + (text[at++] - '0');
        if (at == from || (at - from == 2 && text[from] == '0') || fields[i] > limits[i])
            return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    return fields[0] * 3600 + fields[1] * 60 + fields[2];
}

// True when a clock text shows the log clock, UTC plus three hours, of a
// moment from before to after, both read from the system's clock (the day
// may wrap in between).
bool shows_a_moment_between(const std::string& text, std::time_t before, std::time_t after)
{
    const std::optional<int> shown = clock_seconds(text);
    if (!shown)
        return false;
    const auto from = static_cast<int>((before + 3 * 3600) % 86400);
    const auto span = static_cast<int>(after - before);
    return (*shown - from + 86400) % 86400 <= span;
}

// Every line of a session, in order; the clock in a line is the log clock
// (UTC plus three hours, without leading zeros) of the moment it was logged.
TEST(ActivityLog, SessionLinesInOrder)
{
    const std::time_t before = std::time(nullptr);
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    ASSERT_EQ(client.command("NOOP x"), "500 Unknown command.\n\r");
    ASSERT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
    ASSERT_TRUE(server.process().wait_out([](const auto& l) { return l.find("disconnected.") != std::string::npos; }));

    const std::time_t after = std::time(nullptr);
    auto lines = server.process().out_lines();
    ASSERT_EQ(lines.size(), 16u);
    const std::string started = "Server Started at Time:";
    ASSERT_EQ(lines[0].rfind(started, 0), 0u) << lines[0];
    EXPECT_TRUE(shows_a_moment_between(lines[0].substr(started.size()), before, after)) << lines[0];
    const std::vector<std::string> expected = {
        "Users Number = 1: Max = 5",
        "user", "bob", "331 User name's been done. Password expected next.",
        "pass", "", "<clock> >> - bob -  connected.", "230 Password's been accepted. You're logged in.",
        "noop", "x", "500 Unknown command.",
        "quit", "", "221 Good bye.",
        "<clock> >> - bob -  disconnected.",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& line = lines[i + 1];
        if (expected[i].rfind("<clock>", 0) == 0) {
            const std::string rest = expected[i].substr(7);
            ASSERT_GT(line.size(), rest.size()) << line;
            EXPECT_EQ(line.substr(line.size() - rest.size()), rest);
            EXPECT_TRUE(shows_a_moment_between(line.substr(0, line.size() - rest.size()), before, after)) << line;
        } else {
            EXPECT_EQ(line, expected[i]) << "line " << i + 1;
        }
    }
}

TEST(ActivityLog, SessionWithoutUserLogsAnEmptyName)
{
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
    auto found = server.process().wait_out([](const auto& l) { return l.find("disconnected.") != std::string::npos; });
    ASSERT_TRUE(found);
    const std::string line = server.process().out_lines()[*found];
    EXPECT_NE(line.find(" >> -  -  disconnected."), std::string::npos) << line;
}

TEST(ActivityLog, ClientControlBytesAreShownEscaped)
{
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // An escape sequence in the command word and in the argument, and a
    // user name carrying one into the login lines.
    ASSERT_EQ(client.raw_command("\x1b[2J arg\x07ument\r\n"), "530 User name required first or \"quit\".\n\r");
    ASSERT_EQ(client.raw_command("USER b\x1b]0;x\x07ob\r\n"), "331 User name's been done. Password expected next.\n\r");
    ASSERT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
    ASSERT_TRUE(server.process().wait_out([](const auto& l) { return l.find("disconnected.") != std::string::npos; }));
    auto lines = server.process().out_lines();
    for (const std::string& line : lines) {
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << printable(line);
    }
    EXPECT_TRUE(server.process().wait_out_line("\\x1b[2j"));
    EXPECT_TRUE(server.process().wait_out_line("arg\\x07ument"));
    EXPECT_TRUE(server.process().wait_out_line("b\\x1b]0;x\\x07ob"));
    EXPECT_TRUE(server.process().wait_out(
        [](const auto& l) { return l.find(" >> - b\\x1b]0;x\\x07ob -  disconnected.") != std::string::npos; }));
}

// The C1 controls of an 8-bit terminal and their UTF-8 form reach the
// console escaped; UTF-8 text in the same lines is printed as it is.
TEST(ActivityLog, ClientC1ControlsAreShownEscapedAndUtf8TextIsKept)
{
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.raw_command("\x9b""2J caf\xc3\xa9\xc2\x9d""0;x\x9c\r\n"), "530 User name required first or \"quit\".\n\r");
    ASSERT_EQ(client.raw_command("USER \xe2\x82\xac\xc2\x9b""31m\r\n"),
              "331 User name's been done. Password expected next.\n\r");
    ASSERT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
    ASSERT_TRUE(server.process().wait_out([](const auto& l) { return l.find("disconnected.") != std::string::npos; }));
    const std::vector<std::string> lines = server.process().out_lines();
    auto logged = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(logged("\\x9b2j"));
    EXPECT_TRUE(logged("caf\xc3\xa9\\xc2\\x9d0;x\\x9c"));
    EXPECT_TRUE(logged("\xe2\x82\xac\\xc2\\x9b31m"));
    EXPECT_NE(lines.back().find(" >> - \xe2\x82\xac\\xc2\\x9b31m -  disconnected."), std::string::npos)
        << printable(lines.back());
}

} // namespace
