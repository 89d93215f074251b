// The server's reply texts, byte for byte: each ends in LF CR, and the two
// whose lengths peers count on have them.
#include "expected_replies.h"
#include "session/replies.h"

#include <gtest/gtest.h>

namespace {

TEST(Replies, EveryTextIsExactAndEndsInLfCr)
{
    const std::pair<std::string_view, std::string_view> table[] = {
        {REPLY_BANNER, kt::reply::BANNER},
        {REPLY_LOGIN_FIRST, kt::reply::LOGIN_FIRST},
        {REPLY_UNKNOWN_COMMAND, kt::reply::UNKNOWN},
        {REPLY_TOO_MANY_USERS, kt::reply::TOO_MANY},
        {REPLY_ALREADY_LOGGED_IN, kt::reply::ALREADY},
        {REPLY_USER_NAME_REQUIRED, kt::reply::NAME_REQUIRED},
        {REPLY_PASSWORD_EXPECTED, kt::reply::PASSWORD_EXPECTED},
        {REPLY_PASSWORD_REFUSED, kt::reply::REFUSED},
        {REPLY_LOGGED_IN, kt::reply::LOGGED_IN},
        {REPLY_GOOD_BYE, kt::reply::GOOD_BYE},
        {REPLY_OPENING_DATA, "150 Creating data stream.\n\r"},
        {REPLY_TRANSFER_DONE, "226 Transfer finished.\n\r"},
        {REPLY_PORT_OK, "200 \"port\" command successful.\n\r"},
        {REPLY_PORT_REQUIRED, "501 Port required.\n\r"},
        {REPLY_DIR_FAILED, "450 Operation with directory faild.\n\r"},
        {REPLY_FILE_FAILED, "450 Operation with file faild.\n\r"},
    };
    for (const auto& [actual, expected] : table) {
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(actual.substr(actual.size() - 2), "\n\r") << actual;
        EXPECT_EQ(actual[3], ' ') << actual;
    }
    EXPECT_EQ(REPLY_OPENING_DATA.size(), 27u);
    EXPECT_EQ(REPLY_TOO_MANY_USERS.size(), 46u);
}

} // namespace
