// Anonymous access over loopback: the login names with any password, the
// anonymous root, the read-only default, the upload folder's rules (new names
// only; no listing, download, overwrite, append, rename or delete there), the
// perm facts that say so, what the logs show of the e-mail text, and a banned
// address that an anonymous login does not get past.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace kt;

const std::string STANDARD = TEST_LIMITS + "profile = \"standard\"\n";

// The server's root for bob, and beside it the anonymous root "pub" with an
// upload folder "incoming" and a folder "docs".
Server::Options anonymous_options(const std::string& anonymousLines = "upload_dir = \"incoming\"\n",
                                  const std::string& limits = STANDARD)
{
    Server::Options options;
    options.limits = limits + "transfer_log = \"xferlog\"\n";
    options.folders = {"pub", "pub/incoming", "pub/docs"};
    options.tables = "[anonymous]\nroot = \"pub\"\n" + anonymousLines;
    return options;
}

class Anonymous : public ::testing::Test {
protected:
    explicit Anonymous(Server::Options options = anonymous_options()) : server(std::move(options)) {}

    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        write_file(pub("readme.txt"), "hello");
        write_file(pub("docs/a.txt"), "a");
        write_file(pub("incoming/old.txt"), "old upload");
        write_file(server.root_path("bob.txt"), "bob's");
    }
    [[nodiscard]] std::string pub(const std::string& relative) const { return server.folder("pub") + "/" + relative; }

    Server server;
};

struct Login {
    std::string user;
    // The PASS line as sent (a password, or none at all).
    std::string pass;
};

// Both names, in any case, with any password or none, reach the anonymous
// root; an account still logs in with its own password, into its own root,
// and a wrong one is still refused.
TEST_F(Anonymous, EitherNameWithAnyPasswordLogsInToTheAnonymousRoot)
{
    const Login logins[] = {
        {"anonymous", "PASS guest@example.com"}, {"ftp", "PASS "}, {"FTP", "PASS"}, {"Anonymous", "PASS x y z"}};
    for (const Login& login : logins) {
        StdClient client;
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_EQ(client.command("USER " + login.user), "331 Password required.\r\n") << login.user;
        EXPECT_EQ(client.command(login.pass), "230 Login successful.\r\n") << login.user << ", " << login.pass;
        DataListener listener;
        EXPECT_EQ(receive_transfer(client, listener, "RETR readme.txt").data, "hello") << login.user;
        DataListener other;
        EXPECT_EQ(receive_transfer(client, other, "RETR /bob.txt").preliminary, "550 File not available.\r\n");
    }
    StdClient bob;
    ASSERT_TRUE(bob.connect(server.port()));
    ASSERT_TRUE(bob.login("bob", "secret"));
    DataListener listener;
    EXPECT_EQ(receive_transfer(bob, listener, "RETR bob.txt").data, "bob's");
    StdClient wrong;
    ASSERT_TRUE(wrong.connect(server.port()));
    EXPECT_EQ(wrong.command("USER bob"), "331 Password required.\r\n");
    EXPECT_EQ(wrong.command("PASS guess"), "530 Login incorrect.\r\n");
}

// Without [anonymous] the names are names like any other, without an account.
TEST(AnonymousOff, TheNamesHaveNoAccount)
{
    Server::Options options;
    options.limits = STANDARD;
    Server server(options);
    ASSERT_TRUE(server.started());
    for (const std::string name : {"anonymous", "ftp"}) {
        StdClient client;
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_EQ(client.command("USER " + name), "331 Password required.\r\n");
        EXPECT_EQ(client.command("PASS guest@example.com"), "530 Login incorrect.\r\n") << name;
    }
}

struct Step {
    std::string line;
    std::string reply;
};

// Read-only by default: every command that changes the tree is refused
// before it touches anything (no data connection for an upload), while
// listing, downloading and moving about work.
TEST_F(Anonymous, ReadOnlyUnlessSetOtherwise)
{
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("anonymous", "guest@example.com"));
    DataListener listener;
    ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
    const Step steps[] = {
        {"MKD new", "550 Directory operation failed.\r\n"},
        {"RMD docs", "550 Directory operation failed.\r\n"},
        {"DELE readme.txt", "550 File not available.\r\n"},
        {"RNFR readme.txt", "550 File not available.\r\n"},
        {"RNTO moved.txt", "503 RNFR required first.\r\n"},
        {"MFMT 20200101000000 readme.txt", "550 File not available.\r\n"},
        {"STOR readme.txt", "550 File not available.\r\n"},
        {"STOR new.txt", "550 File not available.\r\n"},
        {"APPE readme.txt", "550 File not available.\r\n"},
        {"SIZE readme.txt", "213 5\r\n"},
        {"CWD docs", "250 Directory successfully changed.\r\n"},
        {"CDUP", "250 Directory successfully changed.\r\n"},
    };
    for (const Step& step : steps)
        EXPECT_EQ(client.command(step.line), step.reply) << step.line;
    EXPECT_FALSE(listener.accept(100ms).has_value()) << "an upload opened a data connection";
    EXPECT_EQ(sorted_names(server.folder("pub")), (std::vector<std::string>{"docs", "incoming", "readme.txt"}));
    EXPECT_EQ(read_file(pub("readme.txt")), "hello");
    DataListener list;
    TransferResult listed = receive_transfer(client, list, "NLST");
    EXPECT_EQ(listed.data, "docs\r\nincoming\r\nreadme.txt\r\n");
    EXPECT_EQ(listed.final, "226 Transfer complete.\r\n");
}

// In the upload folder a session goes there and uploads new names, nothing
// else: whatever path names the folder or something in it, a listing,
// download, overwrite, append, rename, delete or new folder is refused with
// a final reply before any data connection (never an empty listing), and
// what is there stays as it was.
TEST_F(Anonymous, TheUploadFolderTakesNewNamesAndShowsNothing)
{
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("ftp", "guest@example.com"));
    DataListener listener;
    ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
    const std::string fileFailed = "550 File not available.\r\n";
    const std::string dirFailed = "550 Directory operation failed.\r\n";
    const Step steps[] = {
        {"LIST incoming", fileFailed},
        {"NLST -la incoming", fileFailed},
        {"MLSD incoming", fileFailed},
        {"LIST /docs/../incoming/", fileFailed},
        {"RETR ./incoming//old.txt", fileFailed},
        {"MLST incoming/old.txt", fileFailed},
        {"RNFR incoming", fileFailed},
        {"RMD incoming", dirFailed},
        {"CWD incoming", "250 Directory successfully changed.\r\n"},
        {"PWD", "257 \"/incoming\" is the current directory.\r\n"},
        {"LIST", fileFailed},
        {"LIST -la", fileFailed},
        {"NLST", fileFailed},
        {"MLSD", fileFailed},
        {"MLST", fileFailed},
        {"RETR old.txt", fileFailed},
        {"SIZE old.txt", fileFailed},
        {"MDTM old.txt", fileFailed},
        {"MFMT 20200101000000 old.txt", fileFailed},
        {"DELE old.txt", fileFailed},
        {"RNFR old.txt", fileFailed},
        {"MKD sub", dirFailed},
        {"APPE old.txt", fileFailed},
        {"STOR old.txt", fileFailed},
        {"REST 3", "350 Restarting at 3. Send STORE or RETRIEVE.\r\n"},
        {"STOR old.txt", fileFailed},
        // Without an argument each command still gets its own reply.
        {"RETR", "501 File name required.\r\n"},
        {"CWD ..", "250 Directory successfully changed.\r\n"},
        {"RETR readme.txt", "150 Opening data connection.\r\n"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(client.command(step.line), step.reply) << step.line;
        if (step.reply.rfind("150 ", 0) == 0)
            break;
    }
    std::optional<Connection> download = listener.accept();
    ASSERT_TRUE(download.has_value()) << "the download outside the folder was refused";
    EXPECT_EQ(download->read_all(), "hello");
    EXPECT_EQ(client.read_reply(), "226 Transfer complete.\r\n");
    EXPECT_FALSE(listener.accept(100ms).has_value()) << "a refused command opened a data connection";
    EXPECT_EQ(sorted_names(pub("incoming")), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(read_file(pub("incoming/old.txt")), "old upload");

    // A new name is taken, whole, in the folder; once there it is not
    // replaced, from the folder or by its path from outside.
    DataListener up;
    EXPECT_EQ(send_transfer(client, up, "STOR incoming/new.txt", "new upload").final, "226 Transfer complete.\r\n");
    EXPECT_EQ(read_file(pub("incoming/new.txt")), "new upload");
    ASSERT_EQ(client.command("CWD incoming"), "250 Directory successfully changed.\r\n");
    DataListener again;
    EXPECT_EQ(send_transfer(client, again, "STOR new.txt", "replaced").preliminary, fileFailed);
    DataListener fromRoot;
    EXPECT_EQ(send_transfer(client, fromRoot, "STOR /incoming/new.txt", "replaced").preliminary, fileFailed);
    DataListener second;
    EXPECT_EQ(send_transfer(client, second, "STOR second.txt", "2").final, "226 Transfer complete.\r\n");
    EXPECT_EQ(sorted_names(pub("incoming")), (std::vector<std::string>{"new.txt", "old.txt", "second.txt"}));
    EXPECT_EQ(read_file(pub("incoming/new.txt")), "new upload");
}

// The perm facts say what the session may do: a read-only session reads
// files and enters and lists folders; the upload folder is entered and
// stored into, never listed.
TEST_F(Anonymous, PermFactsShowTheAnonymousRights)
{
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("anonymous", "guest@example.com"));
    DataListener listener;
    const std::string listing = receive_transfer(client, listener, "MLSD").data;
    for (const auto& [name, perm] : std::vector<std::pair<std::string, std::string>>{
             {" .\r\n", "perm=el;"}, {" docs\r\n", "perm=el;"}, {" incoming\r\n", "perm=ce;"},
             {" readme.txt\r\n", "perm=r;"}}) {
        const std::size_t end = listing.find(name);
        ASSERT_NE(end, std::string::npos) << name << " in\n" << listing;
        const std::size_t start = listing.rfind("\r\n", end);
        const std::string line = listing.substr(start == std::string::npos ? 0 : start + 2, end - start);
        EXPECT_NE(line.find(perm), std::string::npos) << line;
    }
    const std::string fact = client.command("MLST readme.txt");
    EXPECT_NE(fact.find(";perm=r;"), std::string::npos) << fact;
}

class WritableAnonymous : public Anonymous {
protected:
    WritableAnonymous() : Anonymous(anonymous_options("read_only = false\nupload_dir = \"incoming\"\n")) {}
};

// With read_only = false the anonymous root may be changed, but the upload
// folder keeps its rules: new names only, nothing renamed into or out of it.
TEST_F(WritableAnonymous, TheUploadFolderKeepsItsRules)
{
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("anonymous", "guest@example.com"));
    const std::string fileFailed = "550 File not available.\r\n";
    const Step steps[] = {
        {"MKD made", "257 \"/made\" created.\r\n"},
        {"RNFR readme.txt", "350 Ready for RNTO.\r\n"},
        {"RNTO incoming/readme.txt", fileFailed},
        {"RNFR incoming/old.txt", fileFailed},
        {"DELE incoming/old.txt", fileFailed},
        {"MKD incoming/sub", "550 Directory operation failed.\r\n"},
        {"DELE docs/a.txt", "250 File deleted.\r\n"},
    };
    for (const Step& step : steps)
        EXPECT_EQ(client.command(step.line), step.reply) << step.line;
    DataListener top;
    EXPECT_EQ(send_transfer(client, top, "STOR readme.txt", "replaced").final, "226 Transfer complete.\r\n");
    DataListener box;
    EXPECT_EQ(send_transfer(client, box, "STOR incoming/old.txt", "replaced").preliminary, fileFailed);
    EXPECT_EQ(read_file(pub("readme.txt")), "replaced");
    EXPECT_EQ(sorted_names(pub("incoming")), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(read_file(pub("incoming/old.txt")), "old upload");
    EXPECT_FALSE(exists(pub("docs/a.txt")));
    DataListener listener;
    const std::string listing = receive_transfer(client, listener, "MLSD").data;
    EXPECT_NE(listing.find("perm=ce;unique="), std::string::npos) << listing;
    EXPECT_NE(listing.find("perm=cdeflmp;"), std::string::npos) << "docs, made:\n" << listing;
}

// The password is the client's e-mail text: one line after the login shows
// it escaped between double quotes (cut when long, with its length), the
// command log never shows it, and the transfer log names the session by it
// with xferlog's "a".
TEST_F(Anonymous, TheEmailTextIsLoggedEscaped)
{
    Process& process = server.process();
    const std::size_t from = process.out_lines().size();
    StdClient quoted;
    ASSERT_TRUE(quoted.connect(server.port()));
    ASSERT_EQ(quoted.command("USER anonymous"), "331 Password required.\r\n");
    ASSERT_EQ(quoted.raw_command("PASS a\"b\\c\x01\xc3\xa9 d\r\n"), "230 Login successful.\r\n");
    const std::string shown = ": anonymous from 127.0.0.1, e-mail \"a\\x22b\\x5cc\\x01\\xc3\\xa9 d\"";
    auto is_login_line = [&](const std::string& ending) {
        return [ending](const std::string& line) {
            return line.rfind("Anonymous Login at Time:", 0) == 0 && line.size() > ending.size() &&
                   line.substr(line.size() - ending.size()) == ending;
        };
    };
    const std::optional<std::size_t> at = process.wait_out(is_login_line(shown), DEFAULT_TIMEOUT, from);
    ASSERT_TRUE(at.has_value());
    const std::vector<std::string> lines = process.out_lines();
    ASSERT_GE(*at, 3u);
    EXPECT_EQ(lines[*at - 3], "pass");
    EXPECT_EQ(lines[*at - 2], "");
    EXPECT_NE(lines[*at - 1].find(">> - anonymous -  connected."), std::string::npos) << lines[*at - 1];

    StdClient longer;
    ASSERT_TRUE(longer.connect(server.port()));
    ASSERT_TRUE(longer.login("ftp", std::string(100, 'x')));
    EXPECT_TRUE(process.wait_out(
        is_login_line(": ftp from 127.0.0.1, e-mail \"" + std::string(64, 'x') + "\" (cut, 100 bytes in all)"),
        DEFAULT_TIMEOUT, from));
    for (const std::string& line : process.out_lines())
        EXPECT_EQ(line.find(std::string(65, 'x')), std::string::npos) << line;

    StdClient plain;
    ASSERT_TRUE(plain.connect(server.port()));
    ASSERT_TRUE(plain.login("anonymous", "guest@example.com"));
    DataListener listener;
    ASSERT_EQ(receive_transfer(plain, listener, "RETR readme.txt").final, "226 Transfer complete.\r\n");
    const std::string log = server.settings_path().substr(0, server.settings_path().rfind('/')) + "/xferlog";
    const std::string ending = " 127.0.0.1 5 " + pub("readme.txt") + " b _ o a guest@example.com ftp 0 * c";
    std::string text;
    for (int wait = 0; wait < 500 && text.find('\n') == std::string::npos; ++wait) {
        text = exists(log) ? read_file(log) : "";
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(text.find('\n'), std::string::npos) << "no transfer log line";
    const std::string line = text.substr(0, text.find('\n'));
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), ending.size())), ending) << line;
}

// A ban for failed logins holds for anonymous logins too: a connection of
// the banned address that has not logged in is closed at its PASS.
TEST(AnonymousBan, ABannedAddressDoesNotGetInAnonymously)
{
    Server server(anonymous_options(
        "", STANDARD + "max_login_failures_per_address = 2\nlogin_ban_seconds = 600\n"));
    ASSERT_TRUE(server.started());
    StdClient waiting;
    ASSERT_TRUE(waiting.connect(server.port()));
    ASSERT_EQ(waiting.command("USER anonymous"), "331 Password required.\r\n");
    StdClient guesser;
    ASSERT_TRUE(guesser.connect(server.port()));
    ASSERT_EQ(guesser.command("USER bob"), "331 Password required.\r\n");
    ASSERT_EQ(guesser.command("PASS one"), "530 Login incorrect.\r\n");
    ASSERT_EQ(guesser.command("USER bob"), "331 Password required.\r\n");
    ASSERT_EQ(guesser.command("PASS two"), "530 Login incorrect.\r\n");
    EXPECT_EQ(waiting.command("PASS guest@example.com"), "421 Too many failed logins, closing control connection.\r\n");
    EXPECT_TRUE(waiting.connection().closed_by_peer());
}

} // namespace
