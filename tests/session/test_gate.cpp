// The gate's rules: over loopback, a read-only account against every
// command that writes in both dialects, the order RNFR and RNTO must come
// in, what FEAT and HELP name, and what a command does during a transfer;
// and, on the gate itself, what no setting of the server can show over
// loopback yet: the secured login and the features a setting turns on.
#include "expected_replies.h"
#include "ftp_test_support.h"
#include "session/gate.h"
#include "session/profile.h"
#include "session/slots.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>

namespace {

using namespace kt;
namespace fs = std::filesystem;

const std::string STANDARD = TEST_LIMITS + "profile = \"standard\"\n";

Server::Options with_reader(const std::string& limits)
{
    Server::Options options;
    options.limits = limits;
    options.accounts = {{"bob", "secret"}, {"reader", "viewer", "", "read_only = true\n"}};
    return options;
}

std::unique_ptr<FtpClient> client_of(bool standard)
{
    return standard ? std::make_unique<StdClient>() : std::make_unique<FtpClient>();
}

struct Step {
    std::string line;
    std::string reply;
};

struct ReadOnlyCase {
    const char* name;
    bool standard;
    std::vector<Step> steps;
    friend void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }
};

class ReadOnlyGate : public ::testing::TestWithParam<ReadOnlyCase> {};

// Each command that writes, with an argument it could act on, gets its
// dialect's failure reply before it touches anything (no data connection for
// an upload); without one, or with a malformed one, it gets its own reply,
// as any account would.
TEST_P(ReadOnlyGate, EveryCommandThatWritesIsRefusedWithTheDialectsText)
{
    const ReadOnlyCase& c = GetParam();
    Server server(with_reader(c.standard ? STANDARD : TEST_LIMITS));
    ASSERT_TRUE(server.started());
    make_dir(server.root_path("keep_dir"));
    write_file(server.root_path("keep.txt"), "kept");
    const fs::file_time_type modified = fs::last_write_time(server.root_path("keep.txt"));
    std::unique_ptr<FtpClient> client = client_of(c.standard);
    ASSERT_TRUE(client->connect(server.port()));
    ASSERT_TRUE(client->login("reader", "viewer"));
    DataListener listener;
    ASSERT_EQ(client->port(listener), c.standard ? "200 PORT command successful.\r\n" : reply::PORT_OK);
    for (const Step& step : c.steps)
        EXPECT_EQ(client->command(step.line), step.reply) << step.line;
    EXPECT_FALSE(listener.accept(100ms).has_value()) << "an upload opened a data connection";
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(server.root()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "keep_dir"}));
    EXPECT_EQ(read_file(server.root_path("keep.txt")), "kept");
    EXPECT_EQ(fs::last_write_time(server.root_path("keep.txt")), modified);
    // What only reads goes through.
    const TransferResult got = receive_transfer(*client, listener, "RETR keep.txt");
    EXPECT_EQ(got.data, "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadOnlyGate,
    ::testing::Values(
        ReadOnlyCase{"Classic",
                     false,
                     {{"MKD new_dir", reply::DIR_FAILED},
                      {"MKD", reply::DIRNAME_REQUIRED},
                      {"RMD keep_dir", reply::DIR_FAILED},
                      {"RMD", reply::DIRNAME_REQUIRED},
                      {"DELE keep.txt", reply::FILE_FAILED},
                      {"DELE", reply::FILENAME_REQUIRED},
                      {"STOR keep.txt", reply::FILE_FAILED},
                      {"STOR new.txt", reply::FILE_FAILED},
                      {"STOR", reply::FILENAME_REQUIRED}}},
        ReadOnlyCase{"Standard",
                     true,
                     {{"MKD new_dir", "550 Directory operation failed.\r\n"},
                      {"XMKD new_dir", "550 Directory operation failed.\r\n"},
                      {"MKD", "501 Directory name required.\r\n"},
                      {"RMD keep_dir", "550 Directory operation failed.\r\n"},
                      {"XRMD keep_dir", "550 Directory operation failed.\r\n"},
                      {"XRMD", "501 Directory name required.\r\n"},
                      {"DELE keep.txt", "550 File not available.\r\n"},
                      {"DELE", "501 File name required.\r\n"},
                      {"STOR keep.txt", "550 File not available.\r\n"},
                      {"STOR new.txt", "550 File not available.\r\n"},
                      {"STOR", "501 File name required.\r\n"},
                      {"APPE keep.txt", "550 File not available.\r\n"},
                      {"APPE", "501 File name required.\r\n"},
                      {"MFMT 20240229120000 keep.txt", "550 File not available.\r\n"},
                      {"MFMT 20240229120000 missing.txt", "550 File not available.\r\n"},
                      {"MFMT 2024 keep.txt", "501 MFMT needs YYYYMMDDHHMMSS and a path.\r\n"},
                      {"MFMT", "501 MFMT needs YYYYMMDDHHMMSS and a path.\r\n"},
                      {"RNFR keep.txt", "550 File not available.\r\n"},
                      {"RNTO moved.txt", "503 RNFR required first.\r\n"},
                      {"RNFR", "550 File not available.\r\n"},
                      {"RNTO moved.txt", "503 RNFR required first.\r\n"},
                      {"SIZE keep.txt", "213 4\r\n"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

class StandardSession : public ::testing::Test {
protected:
    Server server{with_reader(STANDARD)};
    StdClient client;
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        write_file(server.root_path("a.txt"), "a");
        write_file(server.root_path("b.txt"), "b");
        ASSERT_TRUE(client.connect(server.port()));
    }
};

// RNTO reaches its handler only as the very next command after an RNFR that
// was answered 350; any other command in between, a failed RNFR, another
// command's 350 (REST) or an RNTO that has used the source ends it.
TEST_F(StandardSession, RntoMustComeRightAfterAnAcceptedRnfr)
{
    EXPECT_EQ(client.command("RNTO x.txt"), "530 Please login with USER and PASS.\r\n");
    ASSERT_TRUE(client.login("bob", "secret"));
    const std::vector<Step> steps = {
        {"RNTO x.txt", "503 RNFR required first.\r\n"},
        {"RNFR a.txt", "350 Ready for RNTO.\r\n"},
        {"NOOP", "200 NOOP ok.\r\n"},
        {"RNTO x.txt", "503 RNFR required first.\r\n"},
        {"RNFR a.txt", "350 Ready for RNTO.\r\n"},
        {"SITE CHMOD 600 a.txt", "500 Unknown command.\r\n"},
        {"RNTO x.txt", "503 RNFR required first.\r\n"},
        {"RNFR a.txt", "350 Ready for RNTO.\r\n"},
        {"RNFR missing.txt", "550 File not available.\r\n"},
        {"RNTO x.txt", "503 RNFR required first.\r\n"},
        {"RNFR a.txt", "350 Ready for RNTO.\r\n"},
        {"REST 0", "350 Restarting at 0. Send STORE or RETRIEVE.\r\n"},
        {"RNTO x.txt", "503 RNFR required first.\r\n"},
        // The later of two accepted RNFRs names the source.
        {"RNFR a.txt", "350 Ready for RNTO.\r\n"},
        {"RNFR b.txt", "350 Ready for RNTO.\r\n"},
        {"rnto c.txt", "250 Rename successful.\r\n"},
        {"RNTO d.txt", "503 RNFR required first.\r\n"},
        // A refused RNTO uses the source up too.
        {"RNFR a.txt", "350 Ready for RNTO.\r\n"},
        {"RNTO", "550 Rename failed.\r\n"},
        {"RNTO x.txt", "503 RNFR required first.\r\n"},
    };
    for (const Step& step : steps)
        EXPECT_EQ(client.command(step.line), step.reply) << step.line;
    EXPECT_TRUE(exists(server.root_path("a.txt")));
    EXPECT_FALSE(exists(server.root_path("b.txt")));
    EXPECT_EQ(read_file(server.root_path("c.txt")), "b");
    EXPECT_FALSE(exists(server.root_path("x.txt")));
    EXPECT_FALSE(exists(server.root_path("d.txt")));
    // Both in one segment: the pair holds as when they come apart.
    EXPECT_EQ(client.raw_command("RNFR a.txt\r\nRNTO e.txt\r\n"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(client.read_reply(), "250 Rename successful.\r\n");
    EXPECT_EQ(read_file(server.root_path("e.txt")), "a");
}

const std::string FEATURES = "211-Features:\r\n"
                             " EPRT\r\n"
                             " EPSV\r\n"
                             " MDTM\r\n"
                             " MFMT\r\n"
                             " MLST type*;size*;modify*;perm*;unique*;\r\n"
                             " PASV\r\n"
                             " REST STREAM\r\n"
                             " SIZE\r\n"
                             " TVFS\r\n"
                             " UTF8\r\n"
                             "211 End\r\n";
// AUTH, PBSZ, PROT and CCC are offered only where TLS is on
// (tests/session/test_tls_sessions.cpp): this server has it off.
const std::string HELP = "214-The following commands are recognized:\r\n"
                         " USER PASS QUIT FEAT SYST OPTS NOOP HELP \r\n"
                         " PWD XPWD CWD XCWD CDUP XCUP MKD XMKD \r\n"
                         " RMD XRMD DELE TYPE MODE STRU ALLO PORT \r\n"
                         " EPRT PASV EPSV LIST NLST MLSD MLST RETR \r\n"
                         " STOR APPE REST ABOR STAT SIZE MDTM MFMT \r\n"
                         " RNFR RNTO \r\n"
                         "214 Help OK.\r\n";

// FEAT names exactly the extensions of the table, HELP exactly its commands,
// the same before login, after it, and for a read-only account.
TEST_F(StandardSession, FeatAndHelpNameExactlyWhatTheTableOffers)
{
    EXPECT_EQ(client.command("FEAT"), FEATURES);
    EXPECT_EQ(client.command("HELP"), HELP);
    ASSERT_TRUE(client.login("bob", "secret"));
    EXPECT_EQ(client.command("FEAT"), FEATURES);
    EXPECT_EQ(client.command("HELP"), HELP);
    StdClient reader;
    ASSERT_TRUE(reader.connect(server.port()));
    ASSERT_TRUE(reader.login("reader", "viewer"));
    EXPECT_EQ(reader.command("FEAT"), FEATURES);
    EXPECT_EQ(reader.command("HELP"), HELP);
}

// During a transfer a command alone on its line, in any case and with
// spaces after it, does what its row says: STAT is answered at once, ABOR
// cuts the transfer; a command with an argument waits for the end.
TEST_F(StandardSession, DuringATransferCommandsDoWhatTheirRowSays)
{
    ASSERT_TRUE(client.login("bob", "secret"));
    write_file(server.root_path("big.bin"), std::string(64u << 20, 'b'));
    DataListener listener{"127.0.0.1", 0, 8192};
    ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
    ASSERT_EQ(client.command("RETR big.bin"), "150 Opening data connection.\r\n");
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    char piece[1000];
    ASSERT_GT(::recv(data->fd(), piece, sizeof piece, 0), 0);
    const std::string status = client.command("stat  ");
    EXPECT_EQ(status.rfind("213 Transfer in progress, ", 0), 0u) << printable(status);
    EXPECT_EQ(client.raw_command("Abor \r\n", 5000ms), "426 Connection closed; transfer aborted.\r\n");
    EXPECT_EQ(client.read_reply(5000ms), "226 Abort successful.\r\n");
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
}

// The gate itself, on the dialects' own tables.

GateFacts facts_of(std::int32_t loginState)
{
    return GateFacts{.loginState = loginState,
                     .readOnly = false,
                     .secured = false,
                     .securedLogin = false,
                     .held = nullptr,
                     .argument = nullptr};
}

// Where the server lets clients log in only over a secured connection, USER
// and PASS in clear get the dialect's refusal; what a client asks before it
// secures the connection (FEAT, AUTH, QUIT ...) does not; over a secured
// connection the login goes on as ever.
TEST(Gate, ALoginInClearIsRefusedWhereTheServerRequiresASecuredOne)
{
    const Profile& standard = standard_profile();
    struct Row {
        std::int32_t loginState;
        bool securedLogin;
        bool secured;
        const char* word;
        bool reaches;
    };
    const Row rows[] = {
        {NoUser, true, false, "user", false},  {UserGiven, true, false, "pass", false},
        {NoUser, true, false, "pass", false},  {NoUser, true, false, "feat", true},
        {NoUser, true, false, "auth", true},   {NoUser, true, false, "quit", true},
        {NoUser, true, false, "syst", true},   {NoUser, true, true, "user", true},
        {UserGiven, true, true, "pass", true}, {NoUser, false, false, "user", true},
        {UserGiven, false, false, "pass", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.word) + (row.secured ? " secured" : " in clear") +
                     (row.securedLogin ? ", required" : ""));
        GateFacts facts = facts_of(row.loginState);
        facts.securedLogin = row.securedLogin;
        facts.secured = row.secured;
        const GateDecision decision = standard.gate(standard, facts, row.word);
        if (row.reaches) {
            ASSERT_NE(decision.entry, nullptr);
            EXPECT_EQ(decision.entry->name, row.word);
        } else {
            EXPECT_EQ(decision.entry, nullptr);
            EXPECT_EQ(decision.reply, "530 Secure the connection with AUTH TLS first.\r\n");
        }
    }
    // An anonymous login is a login like any other: it meets the same rule.
    for (const char* name : {"anonymous", "ftp"}) {
        SCOPED_TRACE(name);
        GateFacts facts = facts_of(NoUser);
        facts.securedLogin = true;
        facts.argument = name;
        const GateDecision decision = standard.gate(standard, facts, "user");
        EXPECT_EQ(decision.entry, nullptr);
        EXPECT_EQ(decision.reply, "530 Secure the connection with AUTH TLS first.\r\n");
    }
}

// Each rule a dialect's table uses has its refusal in that dialect's replies,
// and names what it depends on: a command to follow that the table has, a
// dialect that reads its control connection during transfers.
TEST(Gate, EveryRuleOfATableHasItsRefusalInTheDialect)
{
    for (const Profile* profile : {&classic_profile(), &standard_profile()}) {
        SCOPED_TRACE(profile->name);
        for (const CommandEntry& entry : profile->commands) {
            SCOPED_TRACE(entry.name);
            if (!entry.follows.empty()) {
                EXPECT_TRUE(profile_has_command(*profile, entry.follows));
                EXPECT_FALSE(profile->replies.outOfSequence.empty());
            }
            if (entry.access == AccessRule::Secured) {
                EXPECT_FALSE(profile->replies.securedFirst.empty());
            }
            if (entry.writes == Writes::Directory) {
                EXPECT_FALSE(profile->replies.dirFailed.empty());
            }
            if (entry.writes == Writes::File) {
                EXPECT_FALSE(profile->replies.fileFailed.empty());
            }
            if (entry.duringTransfer != DuringTransfer::Waits) {
                EXPECT_TRUE(profile->readsDuringTransfers);
            }
            // The upload folder's refusal is the failure reply of the row's kind.
            if (entry.path != PathArgument::None && entry.inUploadFolder == InUploadFolder::Refused) {
                EXPECT_FALSE((entry.writes == Writes::Directory ? profile->replies.dirFailed
                                                                : profile->replies.fileFailed)
                                 .empty());
            }
        }
    }
}

// A table whose rows depend on a setting: FEAT and HELP name them only when
// the running server offers them.
TEST(Gate, FeatAndHelpNameWhatASettingTurnsOnOnlyWhenItIsOn)
{
    const std::array<CommandEntry, 4> table{{
        {"user", true, nullptr, AccessRule::Secured},
        {.name = "auth",
         .takesArgument = true,
         .handler = nullptr,
         .access = AccessRule::AnyState,
         .feature = "AUTH TLS",
         .offer = Offer::SecuredConnections},
        {.name = "pbsz", .takesArgument = true, .handler = nullptr, .feature = "PBSZ", .offer = Offer::SecuredConnections},
        {"size", true, nullptr, AccessRule::LoggedIn, Writes::Nothing, "SIZE"},
    }};
    const ServerOffers off;
    ServerOffers on;
    on.securedConnections = true;
    EXPECT_EQ(feature_lines(table, off, "\r\n"), " SIZE\r\n");
    EXPECT_EQ(feature_lines(table, on, "\r\n"), " AUTH TLS\r\n PBSZ\r\n SIZE\r\n");
    EXPECT_EQ(help_lines(table, off, "\r\n"), " USER SIZE \r\n");
    EXPECT_EQ(help_lines(table, on, "\r\n"), " USER AUTH PBSZ SIZE \r\n");
}

} // namespace
