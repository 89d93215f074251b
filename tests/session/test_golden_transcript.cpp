// The golden transcript: for each login state one whole conversation with the
// real server, step by step, holding the exact bytes the client gets back and
// the exact lines the console log shows for every step. Only what a
// well-behaved client does is here: one command line per send, each ended by
// CR LF, and the next sent only after the reply. A change anywhere in
// framing, gating, replies, listing or the log reads here as the first step
// that differs.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kt;
using namespace kt::reply;
using namespace kt::console;
using namespace std::string_literals;

// What the client does on the data connection once 150 has arrived.
enum class DataSide { None, Download, Upload };

struct Step {
    // Sent as it is, in one send.
    std::string sent;
    // Every byte of every reply the step brings, in order.
    std::string reply;
    // The console lines the step adds, in order.
    std::vector<std::string> log;
    DataSide data = DataSide::None;
    // What travels over the data connection.
    std::string dataBytes = {};
};

// PORT arguments known only when the test runs.
struct Endpoints {
    // The client's DataListener.
    std::string listener;
    // A loopback port where nothing listens.
    std::string closed;
};

// Three log lines of a step that moves no data: the command word, the
// argument (an empty line when there is none, and for PASS), the reply.
std::vector<std::string> lines(const std::string& word, const std::string& argument, const std::string& reply)
{
    return {word, argument, shown(reply)};
}

// Bytes of every kind, line endings of both orders among them, to show that
// STOR and RETR move them unchanged.
const std::string UPLOAD = "golden bytes\r\nLF CR\n\r\t\x7f\xff\0end"s;

std::vector<Step> no_user_steps(const Endpoints&)
{
    return {
        {"NOOP\r\n", LOGIN_FIRST, lines("noop", "", LOGIN_FIRST)},
        {"pass secret\r\n", LOGIN_FIRST, lines("pass", "", LOGIN_FIRST)},
        {"PORT 127,0,0,1,4,1\r\n", LOGIN_FIRST, lines("port", "127,0,0,1,4,1", LOGIN_FIRST)},
        {"PWD\r\n", LOGIN_FIRST, lines("pwd", "", LOGIN_FIRST)},
        {"Cwd pub\r\n", LOGIN_FIRST, lines("cwd", "pub", LOGIN_FIRST)},
        {"MKD pub\r\n", LOGIN_FIRST, lines("mkd", "pub", LOGIN_FIRST)},
        {"RMD pub\r\n", LOGIN_FIRST, lines("rmd", "pub", LOGIN_FIRST)},
        {"LIST\r\n", LOGIN_FIRST, lines("list", "", LOGIN_FIRST)},
        {"STOR a.txt\r\n", LOGIN_FIRST, lines("stor", "a.txt", LOGIN_FIRST)},
        {"RETR a.txt\r\n", LOGIN_FIRST, lines("retr", "a.txt", LOGIN_FIRST)},
        {"DELE a.txt\r\n", LOGIN_FIRST, lines("dele", "a.txt", LOGIN_FIRST)},
        {"USER\r\n", NAME_REQUIRED, lines("user", "", NAME_REQUIRED)},
        {"user    \r\n", NAME_REQUIRED, lines("user", "", NAME_REQUIRED)},
        {"QUIT now\r\n", GOOD_BYE, {"quit", "now", shown(GOOD_BYE), disconnected("")}},
    };
}

std::vector<Step> user_given_steps(const Endpoints&)
{
    return {
        // The name is the first word; the argument is logged whole.
        {"uSeR bob smith\r\n", PASSWORD_EXPECTED, lines("user", "bob smith", PASSWORD_EXPECTED)},
        {"noop\r\n", UNKNOWN, lines("noop", "", UNKNOWN)},
        {"USER alice\r\n", UNKNOWN, lines("user", "alice", UNKNOWN)},
        {"PORT 127,0,0,1,4,1\r\n", UNKNOWN, lines("port", "127,0,0,1,4,1", UNKNOWN)},
        {"PWD\r\n", UNKNOWN, lines("pwd", "", UNKNOWN)},
        {"CWD pub\r\n", UNKNOWN, lines("cwd", "pub", UNKNOWN)},
        {"MKD pub\r\n", UNKNOWN, lines("mkd", "pub", UNKNOWN)},
        {"RMD pub\r\n", UNKNOWN, lines("rmd", "pub", UNKNOWN)},
        {"LIST\r\n", UNKNOWN, lines("list", "", UNKNOWN)},
        {"STOR a.txt\r\n", UNKNOWN, lines("stor", "a.txt", UNKNOWN)},
        {"RETR a.txt\r\n", UNKNOWN, lines("retr", "a.txt", UNKNOWN)},
        {"DELE a.txt\r\n", UNKNOWN, lines("dele", "a.txt", UNKNOWN)},
        // The one refused PASS of this connection: back to before USER.
        {"PASS wrong\r\n", REFUSED, lines("pass", "", REFUSED)},
        {"PWD\r\n", LOGIN_FIRST, lines("pwd", "", LOGIN_FIRST)},
        {"PASS secret\r\n", LOGIN_FIRST, lines("pass", "", LOGIN_FIRST)},
        // The name from USER stays for the disconnection line.
        {"Quit\r\n", GOOD_BYE, {"quit", "", shown(GOOD_BYE), disconnected("bob")}},
    };
}

std::vector<Step> logged_in_steps(const Endpoints& at)
{
    return {
        {"USER bob\r\n", PASSWORD_EXPECTED, lines("user", "bob", PASSWORD_EXPECTED)},
        {"PASS secret\r\n", LOGGED_IN, {"pass", "", connected("bob"), shown(LOGGED_IN)}},
        {"user alice\r\n", ALREADY, lines("user", "alice", ALREADY)},
        {"USER\r\n", ALREADY, lines("user", "", ALREADY)},
        {"PASS secret\r\n", ALREADY, lines("pass", "", ALREADY)},
        {"NOOP\r\n", UNKNOWN, lines("noop", "", UNKNOWN)},
        {"syst\r\n", UNKNOWN, lines("syst", "", UNKNOWN)},

        // Directories.
        {"PWD\r\n", current_dir("\\"), lines("pwd", "", current_dir("\\"))},
        {"pwd ignored\r\n", current_dir("\\"), lines("pwd", "ignored", current_dir("\\"))},
        {"MKD\r\n", DIRNAME_REQUIRED, lines("mkd", "", DIRNAME_REQUIRED)},
        {"MKD pub\r\n", DIR_CREATED, lines("mkd", "pub", DIR_CREATED)},
        {"MKD pub\r\n", DIR_FAILED, lines("mkd", "pub", DIR_FAILED)},
        {"MKD ../x\r\n", DIR_FAILED, lines("mkd", "../x", DIR_FAILED)},
        {"CWD\r\n", current_dir("\\"), lines("cwd", "", current_dir("\\"))},
        {"CWD nowhere\r\n", NO_SUCH_DIR, lines("cwd", "nowhere", NO_SUCH_DIR)},
        {"CWD pub\r\n", DIR_CHANGED, lines("cwd", "pub", DIR_CHANGED)},
        {"PWD\r\n", current_dir("\\pub"), lines("pwd", "", current_dir("\\pub"))},
        {"CWD ..\r\n", DIR_CHANGED, lines("cwd", "..", DIR_CHANGED)},
        {"CWD ..\r\n", NO_SUCH_DIR, lines("cwd", "..", NO_SUCH_DIR)},
        {"CWD ..\\x\r\n", NO_SUCH_DIR, lines("cwd", "..\\x", NO_SUCH_DIR)},
        {"CWD \\pub\r\n", DIR_CHANGED, lines("cwd", "\\pub", DIR_CHANGED)},
        {"CWD .\r\n", DIR_CHANGED, lines("cwd", ".", DIR_CHANGED)},
        {"PWD\r\n", current_dir("\\"), lines("pwd", "", current_dir("\\"))},
        // Control bytes reach the log escaped.
        {"CWD del\x7f\r\n", NO_SUCH_DIR, lines("cwd", "del\\x7f", NO_SUCH_DIR)},
        {"MKD tab\there\r\n", DIR_CREATED, lines("mkd", "tab\\x09here", DIR_CREATED)},
        {"RMD tab\there\r\n", DIR_REMOVED, lines("rmd", "tab\\x09here", DIR_REMOVED)},

        // PORT: only the client's own address, in the comma form.
        {"PORT\r\n", PORT_REQUIRED, lines("port", "", PORT_REQUIRED)},
        {"PORT 127,0,0,2,4,1\r\n", PORT_REQUIRED, lines("port", "127,0,0,2,4,1", PORT_REQUIRED)},
        {"PORT 127,0,0,1,4\r\n", PORT_REQUIRED, lines("port", "127,0,0,1,4", PORT_REQUIRED)},
        {"PORT |1|127.0.0.1|1025|\r\n", PORT_REQUIRED, lines("port", "|1|127.0.0.1|1025|", PORT_REQUIRED)},
        // A data connection that cannot be made; the 150 is not logged.
        {"PORT " + at.closed + "\r\n", PORT_OK, lines("port", at.closed, PORT_OK)},
        {"LIST\r\n", OPENING_DATA + CANT_OPEN_DATA, lines("list", "", CANT_OPEN_DATA)},

        // Transfers to and from the client's listener.
        {"PORT " + at.listener + "\r\n", PORT_OK, lines("port", at.listener, PORT_OK)},
        {"LIST\r\n", OPENING_DATA + TRANSFER_DONE, {"list", "", "dpub", shown(TRANSFER_DONE)}, DataSide::Download,
         "dpub\n\r"},
        {"STOR\r\n", FILENAME_REQUIRED, lines("stor", "", FILENAME_REQUIRED)},
        {"STOR ../a.txt\r\n", FILE_FAILED, lines("stor", "../a.txt", FILE_FAILED)},
        {"STOR a.txt\r\n", OPENING_DATA + TRANSFER_DONE, lines("stor", "a.txt", TRANSFER_DONE), DataSide::Upload,
         UPLOAD},
        {"RETR\r\n", FILENAME_REQUIRED, lines("retr", "", FILENAME_REQUIRED)},
        {"RETR missing.txt\r\n", FILE_FAILED, lines("retr", "missing.txt", FILE_FAILED)},
        {"RETR a.txt\r\n", OPENING_DATA + TRANSFER_DONE, lines("retr", "a.txt", TRANSFER_DONE), DataSide::Download,
         UPLOAD},
        // LIST ignores its argument; every listing line is logged too.
        {"LIST -la\r\n", OPENING_DATA + TRANSFER_DONE, {"list", "-la", "fa.txt", "dpub", shown(TRANSFER_DONE)},
         DataSide::Download, "fa.txt\n\rdpub\n\r"},
        {"CWD pub\r\n", DIR_CHANGED, lines("cwd", "pub", DIR_CHANGED)},
        {"list\r\n", OPENING_DATA + TRANSFER_DONE, {"list", "", "d..", shown(TRANSFER_DONE)}, DataSide::Download,
         "d..\n\r"},
        {"CWD ..\r\n", DIR_CHANGED, lines("cwd", "..", DIR_CHANGED)},

        // Removing it all again.
        {"DELE\r\n", FILENAME_REQUIRED, lines("dele", "", FILENAME_REQUIRED)},
        {"DELE a.txt\r\n", FILE_DELETED, lines("dele", "a.txt", FILE_DELETED)},
        {"DELE a.txt\r\n", FILE_FAILED, lines("dele", "a.txt", FILE_FAILED)},
        {"RMD\r\n", DIRNAME_REQUIRED, lines("rmd", "", DIRNAME_REQUIRED)},
        {"RMD pub\r\n", DIR_REMOVED, lines("rmd", "pub", DIR_REMOVED)},
        {"RMD pub\r\n", DIR_FAILED, lines("rmd", "pub", DIR_FAILED)},
        {"QUIT\r\n", GOOD_BYE, {"quit", "", shown(GOOD_BYE), disconnected("bob")}},
    };
}

struct Scenario {
    const char* name;
    std::vector<Step> (*steps)(const Endpoints&);
    friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

std::size_t reply_count(const std::string& bytes)
{
    std::size_t count = 0;
    for (std::size_t at = bytes.find("\n\r"); at != std::string::npos; at = bytes.find("\n\r", at + 2))
        ++count;
    return count;
}

class GoldenTranscript : public ::testing::TestWithParam<Scenario> {
protected:
    Server server;
    DataListener listener;
    FtpClient client;
    std::vector<std::string> expectedLog = {START};

    // Waits for the console to show every expected line, then compares the
    // lines from `from` on.
    void expect_log_from(std::size_t from)
    {
        Process& process = server.process();
        EXPECT_TRUE(process.wait_out_count(expectedLog.size()))
            << "the console shows " << process.out_lines().size() << " lines, " << expectedLog.size()
            << " expected";
        const std::vector<std::string> shownLines = process.out_lines();
        for (std::size_t i = from; i < expectedLog.size(); ++i) {
            const std::string line = i < shownLines.size() ? shownLines[i] : "(missing)";
            EXPECT_TRUE(matches(line, expectedLog[i]))
                << "log line " << i << ": " << printable(line) << "\n expected: " << printable(expectedLog[i]);
        }
    }

    void run_step(const Step& step)
    {
        ASSERT_TRUE(client.connection().send_raw(step.sent));
        std::string got = client.read_reply();
        if (step.data != DataSide::None && got == OPENING_DATA) {
            std::optional<Connection> data = listener.accept();
            EXPECT_TRUE(data) << "the server made no data connection";
            if (data && step.data == DataSide::Download) {
                EXPECT_EQ(printable(data->read_all()), printable(step.dataBytes));
            } else if (data) {
                EXPECT_TRUE(data->send_raw(step.dataBytes));
                data->close();
            }
        }
        while (reply_count(got) < reply_count(step.reply)) {
            const std::string more = client.read_reply();
            if (more.empty())
                break;
            got += more;
        }
        EXPECT_EQ(printable(got), printable(step.reply));

        const std::size_t from = expectedLog.size();
        expectedLog.insert(expectedLog.end(), step.log.begin(), step.log.end());
        expect_log_from(from);
    }
};

TEST_P(GoldenTranscript, ReadsByteForByte)
{
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(listener.listening());
    const Endpoints endpoints{listener.port_argument(), closed_port_argument()};
    const std::vector<Step> steps = GetParam().steps(endpoints);

    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(printable(client.banner()), printable(BANNER));
    expectedLog.push_back(users_number(1));
    expect_log_from(0);
    ASSERT_FALSE(HasFailure()) << "before the first command";

    for (std::size_t i = 0; i < steps.size(); ++i) {
        run_step(steps[i]);
        // The first step that reads differently is the one to look at.
        ASSERT_FALSE(HasFailure()) << "at step " << i << ", sent " << printable(steps[i].sent);
    }

    // QUIT ended the session; nothing more reaches the client or the log.
    EXPECT_TRUE(client.connection().closed_by_peer());
    ASSERT_EQ(server.stop(), 0);
    const std::vector<std::string> all = server.process().out_lines();
    EXPECT_EQ(all.size(), expectedLog.size());
    for (std::size_t i = expectedLog.size(); i < all.size(); ++i)
        ADD_FAILURE() << "log line " << i << " not in the transcript: " << printable(all[i]);
}

INSTANTIATE_TEST_SUITE_P(LoginStates, GoldenTranscript,
                         ::testing::Values(Scenario{"NoUser", no_user_steps}, Scenario{"UserGiven", user_given_steps},
                                           Scenario{"LoggedIn", logged_in_steps}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
