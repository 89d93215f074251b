// The line reader's two framings, in process: what lines come out of what
// arrives, however it is split across receives.
#include "session/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Feeds the pieces one receive each; the lines (and "<long>" for each
// over-long report) in the order they come out.
std::vector<std::string> lines_of(Framing framing, const std::vector<std::string>& pieces)
{
    auto reader = std::make_unique<LineReader>(framing);
    std::vector<std::string> lines;
    auto drain = [&] {
        for (;;) {
            char* text = nullptr;
            const LineReader::Line next = reader->next(&text);
            if (next == LineReader::Line::None)
                return;
            lines.push_back(next == LineReader::Line::OverLong ? "<long>" : std::string(text));
        }
    };
    for (const std::string& piece : pieces) {
        std::size_t at = 0;
        while (at < piece.size()) {
            const std::size_t room = reader->receive_capacity();
            const std::size_t count = std::min(room, piece.size() - at);
            std::memcpy(reader->receive_space(), piece.data() + at, count);
            reader->received(count);
            at += count;
            drain();
        }
    }
    return lines;
}

struct FramingCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class StreamFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(StreamFraming, LinesComeOutWhole)
{
    EXPECT_EQ(lines_of(Framing::Stream, GetParam().pieces), GetParam().lines);
}

const std::string IAC = "\xff";

INSTANTIATE_TEST_SUITE_P(
    Table, StreamFraming,
    ::testing::Values(
        FramingCase{"CrLf", {"USER bob\r\n"}, {"USER bob"}},
        FramingCase{"BareLf", {"PWD\n"}, {"PWD"}},
        FramingCase{"Merged", {"PWD\r\nNOOP\r\nQUIT\r\n"}, {"PWD", "NOOP", "QUIT"}},
        FramingCase{"SplitAcrossReceives", {"RE", "TR a", ".txt\r", "\n"}, {"RETR a.txt"}},
        FramingCase{"PartialWaits", {"NOOP"}, {}},
        FramingCase{"EmptyLine", {"\r\n"}, {""}},
        FramingCase{"CrInsideStays", {"A\rB\r\n"}, {"A\rB"}},
        FramingCase{"NulTakenOut", {std::string("NO\0OP\r\n", 7)}, {"NOOP"}},
        FramingCase{"IacIacIsOneByte", {"STOR \xff\xff.txt\r\n"}, {"STOR \xff.txt"}},
        FramingCase{"IacInterruptThenAbort", {IAC + "\xf4" + IAC + "\xf2" + "ABOR\r\n"}, {"ABOR"}},
        FramingCase{"IacOptionNegotiation", {IAC + "\xfb\x01" + "PWD\r\n"}, {"PWD"}},
        FramingCase{"IacSplitAcrossReceives", {"NO" + IAC, "\xf4OP\r\n"}, {"NOOP"}},
        FramingCase{"IacOptionSplit", {"X" + IAC + "\xfd", "\x03Y\r\n"}, {"XY"}},
        FramingCase{"OverLongOnceThenGoesOn",
                    {std::string(20000, 'x') + "\r\nPWD\r\n"},
                    {"<long>", "PWD"}},
        FramingCase{"OverLongAcrossReceives",
                    {std::string(STREAM_LINE_MAX + 1, 'y'), std::string(70000, 'y'), "tail\r\nNOOP\r\n"},
                    {"<long>", "NOOP"}},
        FramingCase{"LongestLineFits", {std::string(STREAM_LINE_MAX, 'z') + "\r\n"}, {std::string(STREAM_LINE_MAX, 'z')}},
        // Found by fuzz_framing: the CR of a line end may come a receive
        // before its LF, and the line is still the longest that fits.
        FramingCase{"LongestLineWithItsLfInTheNextReceive",
                    {std::string(STREAM_LINE_MAX, 'z') + "\r", "\nPWD\r\n"},
                    {std::string(STREAM_LINE_MAX, 'z'), "PWD"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

class ClassicFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ClassicFraming, LinesComeOutAsTheClassicRulesSay)
{
    EXPECT_EQ(lines_of(Framing::Classic, GetParam().pieces), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassicFraming,
    ::testing::Values(
        FramingCase{"CrLf", {"USER bob\r\n"}, {"USER bob"}},
        FramingCase{"NoEndIsOneLine", {"PWD"}, {"PWD"}},
        FramingCase{"LfKeptInTheLine", {"PWD\n"}, {"PWD\n"}},
        FramingCase{"Merged", {"PWD\r\nNOOP\r\n"}, {"PWD", "NOOP"}},
        FramingCase{"TextAfterTheLastCr", {"PWD\r\nNOOP"}, {"PWD", "NOOP"}},
        FramingCase{"LfOfALineEndInTheNextReceive", {"PWD\r", "\nNOOP\r\n"}, {"PWD", "NOOP"}},
        FramingCase{"OverLong", {std::string(70000, ' ') + "DELE x\r\nPWD\r\n"}, {"<long>", "PWD"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(StreamFraming, PeekShowsTheNextLineWithoutTakingIt)
{
    auto reader = std::make_unique<LineReader>(Framing::Stream);
    const std::string input = "ABOR\r\nPWD\r\nNO";
    std::memcpy(reader->receive_space(), input.data(), input.size());
    reader->received(input.size());
    std::string_view line;
    ASSERT_TRUE(reader->peek(&line));
    EXPECT_EQ(line, "ABOR");
    ASSERT_TRUE(reader->peek(&line));
    EXPECT_EQ(line, "ABOR") << "peeking twice shows the same line";
    reader->skip();
    ASSERT_TRUE(reader->peek(&line));
    EXPECT_EQ(line, "PWD");
    char* text = nullptr;
    ASSERT_EQ(reader->next(&text), LineReader::Line::Command);
    EXPECT_STREQ(text, "PWD");
    EXPECT_FALSE(reader->peek(&line)) << "a partial line is not shown";
    EXPECT_EQ(reader->next(&text), LineReader::Line::None);
}

// Found by fuzz_framing: peek() showed a line one byte over the limit (when it
// had no CR), which next() then answers as over-long.
TEST(StreamFraming, PeekShowsNoLineThatNextCallsOverLong)
{
    for (const std::string& end : {std::string("\n"), std::string("\r\n")}) {
        auto reader = std::make_unique<LineReader>(Framing::Stream);
        const std::string input = "ABOR" + std::string(STREAM_LINE_MAX - 3, ' ') + end + "PWD\r\n";
        std::memcpy(reader->receive_space(), input.data(), input.size());
        reader->received(input.size());
        std::string_view line;
        EXPECT_FALSE(reader->peek(&line)) << "line end " << end.size() << " bytes";
        char* text = nullptr;
        EXPECT_EQ(reader->next(&text), LineReader::Line::OverLong);
        ASSERT_TRUE(reader->peek(&line));
        EXPECT_EQ(line, "PWD");
    }
}

// What clear() drops, so that nothing received before it can be taken for
// what comes after (commands sent in clear behind a change of the
// connection's transport): unread lines, a line begun, a Telnet command
// begun, an over-long line being dropped.
struct ClearCase {
    const char* name;
    Framing framing;
    std::string before; // one receive, then `taken` calls of next(), then clear()
    int taken;
    std::string after; // one receive after clear()
    std::vector<std::string> lines;
    friend void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }
};

class Clear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(Clear, LeavesTheReaderAsNew)
{
    const ClearCase& c = GetParam();
    auto reader = std::make_unique<LineReader>(c.framing);
    auto receive = [&](const std::string& bytes) {
        ASSERT_LE(bytes.size(), reader->receive_capacity());
        std::memcpy(reader->receive_space(), bytes.data(), bytes.size());
        reader->received(bytes.size());
    };
    receive(c.before);
    char* text = nullptr;
    for (int i = 0; i < c.taken; ++i)
        ASSERT_NE(reader->next(&text), LineReader::Line::None);
    reader->clear();
    EXPECT_EQ(reader->unread_size(), 0u);
    receive(c.after);
    std::vector<std::string> lines;
    for (LineReader::Line next = reader->next(&text); next != LineReader::Line::None; next = reader->next(&text))
        lines.push_back(next == LineReader::Line::OverLong ? "<long>" : std::string(text));
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Clear,
    ::testing::Values(
        ClearCase{"StreamUnreadLines", Framing::Stream, "AUTH TLS\r\nUSER bob\r\nPASS secret\r\n", 1,
                  "NOOP\r\n", {"NOOP"}},
        ClearCase{"StreamLineBegun", Framing::Stream, "AUTH TLS\r\nDELE kee", 1, "NOOP\r\n", {"NOOP"}},
        ClearCase{"StreamTelnetCommandBegun", Framing::Stream, "AUTH TLS\r\n" + IAC, 1, "NOOP\r\n", {"NOOP"}},
        ClearCase{"StreamOverLongLineBeingDropped", Framing::Stream, std::string(STREAM_LINE_MAX + 1, 'x'), 1,
                  "NOOP\r\n", {"NOOP"}},
        ClearCase{"ClassicUnreadLines", Framing::Classic, "PWD\rDELE a\r", 0, "NOOP\r", {"NOOP"}},
        ClearCase{"ClassicOverLongLineBeingDropped", Framing::Classic, std::string(RECEIVE_MAX, 'x'), 1,
                  "NOOP\r", {"NOOP"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
