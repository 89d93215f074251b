// The control conversation: banner, framing, gating by login state and the
// three log lines per command, against the real server.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace kt;
using namespace kt::reply;


class SessionLoop : public ::testing::Test {
protected:
    Server server;
    FtpClient client;
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
    }
};

TEST_F(SessionLoop, GreetsWithTheBanner)
{
    EXPECT_EQ(client.banner(), BANNER);
}

// Which reply each command gets in each login state.
struct GatingCase {
    const char* state;
    const char* line;
    std::string reply;
};

class Gating : public SessionLoop, public ::testing::WithParamInterface<GatingCase> {
protected:
    void enter_state(const std::string& state)
    {
        if (state == "UserGiven" || state == "LoggedIn") {
            ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
        }
        if (state == "LoggedIn") {
            ASSERT_EQ(client.command("PASS secret"), LOGGED_IN);
        }
    }
};

TEST_P(Gating, AnswersByLoginState)
{
    const GatingCase& c = GetParam();
    enter_state(c.state);
    EXPECT_EQ(client.command(c.line), c.reply) << c.state << " / " << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    AllStates, Gating,
    ::testing::Values(
        GatingCase{"NoUser", "NOOP", LOGIN_FIRST}, GatingCase{"NoUser", "PASS secret", LOGIN_FIRST},
        GatingCase{"NoUser", "PWD", LOGIN_FIRST}, GatingCase{"NoUser", "LIST", LOGIN_FIRST},
        GatingCase{"NoUser", "RETR a", LOGIN_FIRST}, GatingCase{"NoUser", "USER bob", PASSWORD_EXPECTED},
        GatingCase{"NoUser", "user bob", PASSWORD_EXPECTED}, GatingCase{"NoUser", "QUIT", GOOD_BYE},
        GatingCase{"UserGiven", "NOOP", UNKNOWN}, GatingCase{"UserGiven", "USER bob", UNKNOWN},
        GatingCase{"UserGiven", "PWD", UNKNOWN}, GatingCase{"UserGiven", "DELE a", UNKNOWN},
        GatingCase{"UserGiven", "PASS secret", LOGGED_IN}, GatingCase{"UserGiven", "QUIT", GOOD_BYE},
        GatingCase{"LoggedIn", "NOOP", UNKNOWN}, GatingCase{"LoggedIn", "SYST", UNKNOWN},
        GatingCase{"LoggedIn", "USER alice", ALREADY}, GatingCase{"LoggedIn", "PASS secret", ALREADY},
        GatingCase{"LoggedIn", "QUIT", GOOD_BYE}));

TEST_F(SessionLoop, QuitBeforeLoginEndsTheSession)
{
    EXPECT_EQ(client.command("QUIT"), GOOD_BYE);
    EXPECT_TRUE(client.connection().closed_by_peer());
}

// Framing: one receive is one command line, cut at the first CR.
struct FramingCase {
    const char* name;
    std::string bytes;
    std::string reply;
};

class Framing : public SessionLoop, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, CutsTheLineAsReceived)
{
    EXPECT_EQ(client.raw_command(GetParam().bytes), GetParam().reply) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Framing,
    ::testing::Values(FramingCase{"CrLf", "USER bob\r\n", PASSWORD_EXPECTED},
                      FramingCase{"CrAlone", "USER bob\r", PASSWORD_EXPECTED},
                      FramingCase{"NoEnding", "USER bob", PASSWORD_EXPECTED},
                      FramingCase{"SeveralSpaces", "USER     bob\r\n", PASSWORD_EXPECTED},
                      FramingCase{"MixedCase", "uSeR bob\r\n", PASSWORD_EXPECTED},
                      // An LF alone stays in the command word, which then matches nothing.
                      FramingCase{"LfOnlyKeepsTheLf", "QUIT\n", LOGIN_FIRST},
                      // A leading space gives an empty command word.
                      FramingCase{"LeadingSpace", " USER bob\r\n", LOGIN_FIRST},
                      // A NUL ends the received text there.
                      FramingCase{"NulEndsTheText", std::string("QUIT\0junk\r\n", 11), GOOD_BYE}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(SessionLoop, EveryLineOfOneReceiveIsAnsweredInOrder)
{
    ASSERT_TRUE(client.login("bob", "secret"));
    // All lines travel in one segment; none is dropped.
    EXPECT_EQ(client.raw_command("NOOP\r\nPWD\r\nQUIT\r\n"), UNKNOWN);
    EXPECT_EQ(client.read_reply(), current_dir("\\"));
    EXPECT_EQ(client.read_reply(), GOOD_BYE);
    EXPECT_TRUE(client.connection().closed_by_peer());
}

} // namespace
