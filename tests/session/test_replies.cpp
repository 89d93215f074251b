// Each dialect's reply table: every case the handlers answer through it holds
// that dialect's own text for that case, written out here independently, and
// ends in the dialect's line end. The tables are filled by position, so two
// texts trading places, or one left empty, still compiles; the conversations
// over loopback reach most of the cases, these reach all of them in both
// dialects.
#include "expected_replies.h"
#include "session/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct ReplyCase {
    const char* name;
    std::string_view ReplyTable::*field;
    std::string classic; // empty where the dialect has no such case
    std::string standard;
};

const ReplyCase CASES[] = {
    {"banner", &ReplyTable::banner, kt::reply::BANNER, "220 Kavlune Ftp-Server ready.\r\n"},
    {"loginFirst", &ReplyTable::loginFirst, kt::reply::LOGIN_FIRST, "530 Please login with USER and PASS.\r\n"},
    {"unknownCommand", &ReplyTable::unknownCommand, kt::reply::UNKNOWN, "500 Unknown command.\r\n"},
    {"lineTooLong", &ReplyTable::lineTooLong, kt::reply::LINE_TOO_LONG, "500 Command line too long.\r\n"},
    {"tooManyUsers", &ReplyTable::tooManyUsers, kt::reply::TOO_MANY, "421 Too many users, try again later.\r\n"},
    {"loginTimeout", &ReplyTable::loginTimeout, kt::reply::LOGIN_TIMEOUT,
     "421 Login timeout, closing control connection.\r\n"},
    {"idleTimeout", &ReplyTable::idleTimeout, kt::reply::IDLE_TIMEOUT,
     "421 Idle timeout, closing control connection.\r\n"},
    {"tooManyFailures", &ReplyTable::tooManyFailures, kt::reply::TOO_MANY_FAILURES,
     "421 Too many failed logins, closing control connection.\r\n"},
    // A connection from a banned address is refused before the banner; the
    // classic dialect says so with its failed-logins text.
    {"addressBanned", &ReplyTable::addressBanned, kt::reply::TOO_MANY_FAILURES,
     "421 Too many failed logins from your address, try again later.\r\n"},
    // Its share of the connections used up, in the classic dialect's words
    // for a full table.
    {"tooManyFromAddress", &ReplyTable::tooManyFromAddress, kt::reply::TOO_MANY,
     "421 Too many connections from your address, try again later.\r\n"},
    // The classic dialect has no text for an address the access rules keep
    // out: its connection closes without one.
    {"addressDenied", &ReplyTable::addressDenied, "", "421 Service not available to your address.\r\n"},
    {"alreadyLoggedIn", &ReplyTable::alreadyLoggedIn, kt::reply::ALREADY, "503 Already logged in.\r\n"},
    {"userNameRequired", &ReplyTable::userNameRequired, kt::reply::NAME_REQUIRED, "501 User name required.\r\n"},
    {"passwordExpected", &ReplyTable::passwordExpected, kt::reply::PASSWORD_EXPECTED, "331 Password required.\r\n"},
    {"passwordRefused", &ReplyTable::passwordRefused, kt::reply::REFUSED, "530 Login incorrect.\r\n"},
    {"loggedIn", &ReplyTable::loggedIn, kt::reply::LOGGED_IN, "230 Login successful.\r\n"},
    {"goodBye", &ReplyTable::goodBye, kt::reply::GOOD_BYE, "221 Goodbye.\r\n"},
    {"dirChanged", &ReplyTable::dirChanged, kt::reply::DIR_CHANGED, "250 Directory successfully changed.\r\n"},
    {"noSuchDir", &ReplyTable::noSuchDir, kt::reply::NO_SUCH_DIR, "550 Failed to change directory.\r\n"},
    {"dirCreated", &ReplyTable::dirCreated, kt::reply::DIR_CREATED, "257 \"{}\" created.\r\n"},
    {"dirRemoved", &ReplyTable::dirRemoved, kt::reply::DIR_REMOVED, "250 Directory removed.\r\n"},
    {"dirFailed", &ReplyTable::dirFailed, kt::reply::DIR_FAILED, "550 Directory operation failed.\r\n"},
    {"dirnameRequired", &ReplyTable::dirnameRequired, kt::reply::DIRNAME_REQUIRED,
     "501 Directory name required.\r\n"},
    {"fileDeleted", &ReplyTable::fileDeleted, kt::reply::FILE_DELETED, "250 File deleted.\r\n"},
    {"fileFailed", &ReplyTable::fileFailed, kt::reply::FILE_FAILED, "550 File not available.\r\n"},
    {"filenameRequired", &ReplyTable::filenameRequired, kt::reply::FILENAME_REQUIRED, "501 File name required.\r\n"},
    {"portRequired", &ReplyTable::portRequired, kt::reply::PORT_REQUIRED, "501 Illegal PORT command.\r\n"},
    {"portOk", &ReplyTable::portOk, kt::reply::PORT_OK, "200 PORT command successful.\r\n"},
    {"openingData", &ReplyTable::openingData, kt::reply::OPENING_DATA, "150 Opening data connection.\r\n"},
    {"transferDone", &ReplyTable::transferDone, kt::reply::TRANSFER_DONE, "226 Transfer complete.\r\n"},
    {"cantOpenData", &ReplyTable::cantOpenData, kt::reply::CANT_OPEN_DATA, "425 Can't open data connection.\r\n"},
    {"transferAborted", &ReplyTable::transferAborted, kt::reply::TRANSFER_ABORTED,
     "426 Connection closed; transfer aborted.\r\n"},
    {"localError", &ReplyTable::localError, kt::reply::LOCAL_ERROR, "451 Local error in processing.\r\n"},
    // The classic dialect names no full disk: its write failure is a local error.
    {"diskFull", &ReplyTable::diskFull, kt::reply::LOCAL_ERROR, "452 Insufficient storage space.\r\n"},
    // The classic dialect has neither ABOR nor STAT.
    {"abortDone", &ReplyTable::abortDone, "", "226 Abort successful.\r\n"},
    {"transferStatus", &ReplyTable::transferStatus, "", "213 Transfer in progress, {}.\r\n"},
    // PASS before USER: the classic dialect's login step refuses it as it
    // refuses any command but USER there.
    {"userFirst", &ReplyTable::userFirst, kt::reply::LOGIN_FIRST, "503 Login with USER first.\r\n"},
    // The gate's refusals; no row of the classic table has their rules.
    {"outOfSequence", &ReplyTable::outOfSequence, "", "503 RNFR required first.\r\n"},
    {"securedFirst", &ReplyTable::securedFirst, "", "530 Secure the connection with AUTH TLS first.\r\n"},
    {"securedDataFirst", &ReplyTable::securedDataFirst, "",
     "521 Data connections must be encrypted: send PROT P first.\r\n"},
    // Quotas are the standard dialect's.
    {"quotaExceeded", &ReplyTable::quotaExceeded, "", "452 Quota exceeded.\r\n"},
};

TEST(Replies, EachDialectAnswersEachCaseWithItsOwnText)
{
    const ReplyTable& classic = classic_profile().replies;
    const ReplyTable& standard = standard_profile().replies;
    ASSERT_EQ(classic.lineEnd, "\n\r");
    ASSERT_EQ(standard.lineEnd, "\r\n");
    for (const ReplyCase& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classic.*c.field, c.classic);
        EXPECT_EQ(standard.*c.field, c.standard);
    }
    // The current directory's reply is made of two parts around the path.
    EXPECT_EQ(std::string(classic.currentDirPrefix) + "\\sub" + std::string(classic.currentDirSuffix),
              kt::reply::current_dir("\\sub"));
    EXPECT_EQ(std::string(standard.currentDirPrefix) + "/sub" + std::string(standard.currentDirSuffix),
              "257 \"/sub\" is the current directory.\r\n");
}

// The table above leaves out no case of the reply table: it has one text
// for each of its fields but the line end and the two parts of the current
// directory's reply.
TEST(Replies, EveryCaseOfTheTableIsChecked)
{
    constexpr std::size_t FIELDS = sizeof(ReplyTable) / sizeof(std::string_view);
    static_assert(sizeof(ReplyTable) == FIELDS * sizeof(std::string_view), "a reply table holds texts only");
    EXPECT_EQ(std::size(CASES) + 3, FIELDS);
}

} // namespace
