// USER, PASS and QUIT against accounts in a real settings file.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace kt;
using namespace kt::reply;


const std::string TWENTY = "abcdefghijklmnopqrst";

Server::Options accounts_fixture()
{
    Server::Options options;
    options.accounts = {{"bob", "secret"}, {"john", "pw"}, {TWENTY, "cut"}, {"ann", "two words  here"}};
    return options;
}

class Login : public ::testing::Test {
protected:
    Server server{accounts_fixture()};
    FtpClient client;
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
    }
    // The log line that reports a login or a disconnection for name.
    std::optional<std::size_t> wait_for_user_line(const std::string& name, const std::string& what)
    {
        return server.process().wait_out([&](const std::string& line) {
            return line.find(" >> - " + name + " -  " + what) != std::string::npos;
        });
    }
};

// Full conversations: the USER argument, the PASS argument and the reply.
struct LoginCase {
    const char* name;
    std::string user;
    std::string pass;
    std::string reply;
    friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

class LoginFlow : public Login, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginFlow, AnswersPass)
{
    const LoginCase& c = GetParam();
    ASSERT_EQ(client.command("USER " + c.user), PASSWORD_EXPECTED);
    EXPECT_EQ(client.command("PASS " + c.pass), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, LoginFlow,
    ::testing::Values(LoginCase{"RightPassword", "bob", "secret", LOGGED_IN},
                      LoginCase{"WrongPassword", "bob", "Secret", REFUSED},
                      LoginCase{"PasswordWithTrailingSpace", "bob", "secret ", REFUSED},
                      LoginCase{"UnknownUser", "mallory", "secret", REFUSED},
                      LoginCase{"NameIsCaseSensitive", "Bob", "secret", REFUSED},
                      LoginCase{"NameIsTheFirstWord", "john smith", "pw", LOGGED_IN},
                      LoginCase{"LongNameCutToTwenty", TWENTY + "uvwxy", "cut", LOGGED_IN},
                      LoginCase{"PasswordKeepsInnerSpaces", "ann", "two words  here", LOGGED_IN},
                      LoginCase{"PasswordIsTheWholeArgument", "ann", "two words", REFUSED},
                      LoginCase{"OtherAccountsPassword", "john", "secret", REFUSED}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Login, UserWithoutNameStaysBeforeLogin)
{
    EXPECT_EQ(client.command("USER"), NAME_REQUIRED);
    EXPECT_EQ(client.command("USER    "), NAME_REQUIRED);
    // Still no user: PASS is not reachable.
    EXPECT_EQ(client.command("PASS secret"), LOGIN_FIRST);
}

TEST_F(Login, RefusedPassFallsBackToNoUser)
{
    ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
    EXPECT_EQ(client.command("PASS"), REFUSED);
    // The client must send USER again: a second PASS is gated as before login.
    EXPECT_EQ(client.command("PASS secret"), LOGIN_FIRST);
    ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
    EXPECT_EQ(client.command("PASS secret"), LOGGED_IN);
}

TEST_F(Login, SecondUserAfterLoginKeepsTheName)
{
    ASSERT_TRUE(client.login("bob", "secret"));
    EXPECT_EQ(client.command("USER john"), ALREADY);
    EXPECT_EQ(client.command("QUIT"), GOOD_BYE);
    ASSERT_TRUE(wait_for_user_line("bob", "disconnected."));
    for (const std::string& line : server.process().out_lines())
        EXPECT_EQ(line.find("- john -"), std::string::npos) << line;
}

TEST_F(Login, LoginLineOnlyOnSuccessfulPass)
{
    ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
    ASSERT_EQ(client.command("PASS wrong"), REFUSED);
    ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
    ASSERT_EQ(client.command("PASS secret"), LOGGED_IN);
    ASSERT_EQ(client.command("QUIT"), GOOD_BYE);
    ASSERT_TRUE(wait_for_user_line("bob", "disconnected."));
    auto lines = server.process().out_lines();
    long logins = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" >> - bob -  connected.") != std::string::npos;
    });
    EXPECT_EQ(logins, 1);
}

TEST_F(Login, TruncatedNameIsWhatTheLogShows)
{
    ASSERT_EQ(client.command("USER " + TWENTY + "uvwxy"), PASSWORD_EXPECTED);
    ASSERT_EQ(client.command("PASS cut"), LOGGED_IN);
    EXPECT_TRUE(wait_for_user_line(TWENTY, "connected."));
}

TEST_F(Login, PasswordNeverReachesTheLog)
{
    ASSERT_EQ(client.command("USER ann"), PASSWORD_EXPECTED);
    ASSERT_EQ(client.command("PASS two words  here"), LOGGED_IN);
    // A PASS after login is answered 125; its argument is hidden too.
    ASSERT_EQ(client.command("PASS another secret"), ALREADY);
    ASSERT_EQ(client.command("QUIT"), GOOD_BYE);
    ASSERT_TRUE(wait_for_user_line("ann", "disconnected."));
    auto lines = server.process().out_lines();
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("two words"), std::string::npos) << line;
        EXPECT_EQ(line.find("another secret"), std::string::npos) << line;
    }
    // Where the argument would stand, an empty line.
    auto pass = server.process().wait_out_line("pass");
    ASSERT_TRUE(pass);
    EXPECT_EQ(lines.at(*pass + 1), "");
}

TEST_F(Login, QuitEndsTheSessionInEveryState)
{
    ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
    EXPECT_EQ(client.command("QUIT now"), GOOD_BYE);
    EXPECT_TRUE(client.connection().closed_by_peer());
    // The name from USER shows in the disconnection line even without PASS.
    EXPECT_TRUE(wait_for_user_line("bob", "disconnected."));
}

} // namespace
