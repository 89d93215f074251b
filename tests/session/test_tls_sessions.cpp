// FTPS against the real server over loopback, with a certificate made in the
// test's temporary folder: AUTH TLS and the login over it, PBSZ, PROT and
// CCC, PROT P transfers in every data mode and both address families, the
// implicit TLS port, what tls = "required" refuses, the plaintext behind
// AUTH, the resumption rule of data connections, old versions, stalled and
// garbage handshakes, a cut upload, a certificate reloaded on SIGHUP, and the
// transfer log's mark.
#include "ftp_test_support.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace kt;

const std::string STANDARD = "profile = \"standard\"\n";
const std::string AUTH_OK = "234 Proceed with the TLS handshake.\r\n";
const std::string OPENING = "150 Opening data connection.\r\n";
const std::string DONE = "226 Transfer complete.\r\n";
const std::string CANT_OPEN = "425 Can't open data connection.\r\n";
const std::string ABORTED = "426 Connection closed; transfer aborted.\r\n";
const std::string SECURED_FIRST = "530 Secure the connection with AUTH TLS first.\r\n";
const std::string DATA_SECURED_FIRST = "521 Data connections must be encrypted: send PROT P first.\r\n";
const std::string LOGIN_FIRST = "530 Please login with USER and PASS.\r\n";
// The version a handshake settles on by default; its suite is whichever
// the library's configuration puts first (TLS_AES_256_GCM_SHA384 where
// nothing says otherwise), so the tests take it from the client.
const std::string TLS13 = "TLS 1.3 TLS_";

// size bytes in which no byte sits where a shifted copy would put the same value.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The port a 227 or 229 reply names; 0 when it names none.
int passive_port(const std::string& reply)
{
    int f[6] = {};
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d).", &f[0], &f[1], &f[2], &f[3], &f[4],
                    &f[5]) == 6)
        return f[4] * 256 + f[5];
    int port = 0;
    if (std::sscanf(reply.c_str(), "229 Entering Extended Passive Mode (|||%d|)", &port) == 1)
        return port;
    return 0;
}

enum class DataMode { Pasv, Epsv, Port, Eprt };

const char* mode_name(DataMode mode)
{
    switch (mode) {
    case DataMode::Pasv: return "PASV";
    case DataMode::Epsv: return "EPSV";
    case DataMode::Port: return "PORT";
    case DataMode::Eprt: return "EPRT";
    }
    return "?";
}

// How the client's end of a data connection behaves.
struct DataSide {
    // TLS on the data connection (as PROT P asks); in clear otherwise.
    bool tls = true;
    // Offer the control connection's session for resumption.
    bool resume = true;
    // An upload ends with close_notify (false: a bare close, a cut).
    bool notify = true;
};

// One transfer as the client sees it.
struct Transfer {
    std::string preliminary;
    bool connected = false;
    bool secured = false;
    bool resumed = false;
    std::string tlsFailure;
    std::string data;
    bool closeNotify = false;
    std::string final;
};

// A data command over a data connection of mode, to the server at address:
// the client sends the command, reads the 150, then (passive: having
// connected first, active: having accepted) makes its TLS handshake as the
// TLS client; a download is read to its end, an upload (when given) sent.
Transfer transfer(StdClient& client, DataMode mode, const std::string& address, const std::string& command,
                  const std::optional<std::string>& upload = std::nullopt, DataSide side = {})
{
    Transfer result;
    Connection data;
    std::optional<DataListener> listener;
    if (mode == DataMode::Pasv || mode == DataMode::Epsv) {
        const int port = passive_port(client.command(mode_name(mode)));
        if (port == 0 || !data.connect(port, address)) {
            result.preliminary = "(no passive connection)";
            return result;
        }
    } else {
        listener.emplace(address);
        const std::string setup = mode == DataMode::Port ? "PORT " + listener->port_argument()
                                                         : "EPRT " + listener->eprt_argument();
        if (client.command(setup).rfind("200 ", 0) != 0) {
            result.preliminary = "(" + setup + " refused)";
            return result;
        }
    }
    result.preliminary = client.command(command);
    if (result.preliminary != OPENING)
        return result;
    if (listener) {
        std::optional<Connection> accepted = listener->accept();
        if (!accepted) {
            result.final = client.read_reply();
            return result;
        }
        data = std::move(*accepted);
    }
    result.connected = true;
    if (side.tls) {
        TlsOptions options;
        if (side.resume)
            options.resume = client.tls_session();
        result.secured = data.start_tls(options);
        result.tlsFailure = data.tls_failure();
        result.resumed = data.tls_resumed();
    }
    if (upload) {
        (void)data.send_raw(*upload);
        if (side.notify)
            data.close();
        else
            data.close_without_notify();
    } else {
        result.data = data.read_all();
        result.closeNotify = data.tls_close_notify_received();
    }
    result.final = client.read_reply();
    return result;
}

class TlsSessions : public ::testing::Test {
protected:
    TempDir certificates;
    TestCredentials credentials = make_test_credentials(certificates.path());
    std::unique_ptr<Server> server;

    // A standard server with TLS in mode, and more top-level lines.
    void start(const std::string& mode = "optional", const std::string& more = "",
               const std::string& listenAddress = "127.0.0.1")
    {
        Server::Options options;
        options.limits = tls_settings(mode, credentials) + STANDARD + more;
        options.listenAddress = listenAddress;
        server = std::make_unique<Server>(options);
        ASSERT_TRUE(server->started());
    }

    // AUTH TLS, the login over it, and (protect) PBSZ 0 and PROT P.
    static void secure_login(StdClient& client, bool protect = true)
    {
        ASSERT_TRUE(client.auth_tls()) << client.connection().tls_failure();
        EXPECT_EQ(client.connection().tls_summary().rfind(TLS13, 0), 0u) << client.connection().tls_summary();
        ASSERT_TRUE(client.login("bob", "secret"));
        if (protect) {
            ASSERT_EQ(client.command("PBSZ 0"), "200 PBSZ=0\r\n");
            ASSERT_EQ(client.command("PROT P"), "200 PROT now Private.\r\n");
        }
    }
};

// ---------------------------------------------------------------- the control connection

TEST_F(TlsSessions, AuthTlsSecuresTheControlConnectionAndTheLoginGoesOverIt)
{
    start();
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    const std::string features = client.command("FEAT");
    for (const char* feature : {"\r\n AUTH TLS\r\n", "\r\n PBSZ\r\n", "\r\n PROT\r\n"})
        EXPECT_NE(features.find(feature), std::string::npos) << feature << " in " << printable(features);
    const std::string help = client.command("HELP");
    EXPECT_NE(help.find(" HELP \r\n AUTH PBSZ PROT CCC PWD XPWD CWD XCWD \r\n"), std::string::npos) << printable(help);
    ASSERT_EQ(client.command("AUTH TLS"), AUTH_OK);
    ASSERT_TRUE(client.connection().start_tls()) << client.connection().tls_failure();
    EXPECT_TRUE(client.login("bob", "secret"));
    EXPECT_EQ(client.command("PWD"), "257 \"/\" is the current directory.\r\n");
    // The handshake is a line of the session, the version and suite as the
    // client has them; nothing of the key material is.
    const std::string summary = client.connection().tls_summary();
    EXPECT_EQ(summary.rfind(TLS13, 0), 0u) << summary;
    EXPECT_TRUE(server->process().wait_out_line(summary));
    EXPECT_EQ(client.command("QUIT"), "221 Goodbye.\r\n");
    // The server's close_notify comes before its close.
    EXPECT_EQ(client.connection().read_all(2000ms), "");
    EXPECT_TRUE(client.connection().tls_close_notify_received());
}

TEST_F(TlsSessions, TheTlsCommandsAnswerInEachState)
{
    start();
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    struct Step {
        const char* line;
        std::string reply;
    };
    const Step inClear[] = {
        {"PBSZ 0", "503 Secure the connection with AUTH TLS first.\r\n"},
        {"PROT P", "503 Secure the connection with AUTH TLS first.\r\n"},
        {"CCC", "534 The control connection stays encrypted.\r\n"},
        {"AUTH", "501 Argument required.\r\n"},
        {"AUTH GSSAPI", "504 Only AUTH TLS (or AUTH SSL) is offered.\r\n"},
    };
    for (const Step& step : inClear)
        EXPECT_EQ(client.command(step.line), step.reply) << step.line;
    // AUTH SSL is AUTH TLS's older name.
    ASSERT_EQ(client.command("AUTH SSL"), AUTH_OK);
    ASSERT_TRUE(client.connection().start_tls()) << client.connection().tls_failure();
    const Step secured[] = {
        {"AUTH TLS", "503 The connection is secured already.\r\n"},
        {"PROT P", "503 Send PBSZ 0 first.\r\n"},
        {"PBSZ x", "501 Argument required.\r\n"},
        {"PBSZ 1048576", "200 PBSZ=0\r\n"},
        {"PROT S", "536 Only PROT C and PROT P are offered.\r\n"},
        {"PROT E", "536 Only PROT C and PROT P are offered.\r\n"},
        {"PROT X", "504 PROT needs C or P.\r\n"},
        {"prot p", "200 PROT now Private.\r\n"},
        {"PROT C", "200 PROT now Clear.\r\n"},
        {"CCC", "534 The control connection stays encrypted.\r\n"},
        {"USER bob", "331 Password required.\r\n"},
        {"PASS secret", "230 Login successful.\r\n"},
        {"NOOP", "200 NOOP ok.\r\n"},
    };
    for (const Step& step : secured)
        EXPECT_EQ(client.command(step.line), step.reply) << step.line;

    // A login in clear cannot secure its connection afterwards.
    StdClient late;
    ASSERT_TRUE(late.connect(server->port()));
    ASSERT_TRUE(late.login("bob", "secret"));
    EXPECT_EQ(late.command("AUTH TLS"), "503 Send AUTH TLS before logging in.\r\n");
    // A USER given in clear counts no more once the connection is secured.
    StdClient restarted;
    ASSERT_TRUE(restarted.connect(server->port()));
    ASSERT_EQ(restarted.command("USER bob"), "331 Password required.\r\n");
    ASSERT_TRUE(restarted.auth_tls());
    EXPECT_EQ(restarted.command("PASS secret"), "503 Login with USER first.\r\n");
}

TEST_F(TlsSessions, WithoutTlsTheTlsCommandsSayItIsNotAvailable)
{
    Server::Options options;
    options.limits = TEST_LIMITS + STANDARD;
    Server plain(options);
    ASSERT_TRUE(plain.started());
    StdClient client;
    ASSERT_TRUE(client.connect(plain.port()));
    for (const char* line : {"AUTH TLS", "PBSZ 0", "PROT P", "CCC"})
        EXPECT_EQ(client.command(line), "502 TLS is not available.\r\n") << line;
    const std::string features = client.command("FEAT");
    EXPECT_EQ(features.find("AUTH"), std::string::npos) << printable(features);
    EXPECT_EQ(features.find("PBSZ"), std::string::npos) << printable(features);
    EXPECT_EQ(client.command("HELP").find("AUTH"), std::string::npos);
}

// Whatever comes in clear behind AUTH TLS, before the handshake, is never
// executed: the lines already received are dropped, and bytes that reach
// the handshake in its place end the connection.
TEST_F(TlsSessions, PlaintextBehindAuthTlsIsNeverExecuted)
{
    start();
    write_file(server->root_path("keep.txt"), "keep");
    {
        StdClient client;
        ASSERT_TRUE(client.connect(server->port()));
        ASSERT_EQ(client.raw_command("AUTH TLS\r\nUSER bob\r\nPASS secret\r\nDELE keep.txt\r\n"), AUTH_OK);
        ASSERT_TRUE(client.connection().start_tls()) << client.connection().tls_failure();
        // Not logged in: the USER and PASS that came in clear did nothing.
        EXPECT_EQ(client.command("PWD"), LOGIN_FIRST);
        EXPECT_EQ(client.command("USER bob"), "331 Password required.\r\n");
    }
    {
        // In clear after the 234, where the handshake belongs.
        StdClient client;
        ASSERT_TRUE(client.connect(server->port()));
        ASSERT_EQ(client.command("AUTH TLS"), AUTH_OK);
        ASSERT_TRUE(client.connection().send_raw("USER bob\r\nPASS secret\r\nDELE keep.txt\r\n"));
        EXPECT_TRUE(client.connection().closed_by_peer());
    }
    EXPECT_TRUE(server->process().wait_out_line("TLS handshake with 127.0.0.1 failed: wrong version number."));
    EXPECT_EQ(read_file(server->root_path("keep.txt")), "keep");
    // The log shows the one USER sent over TLS, and nothing that came in clear.
    int users = 0;
    for (const std::string& line : server->process().out_lines()) {
        users += line == "user" ? 1 : 0;
        EXPECT_NE(line, "dele");
        EXPECT_NE(line, "pass");
    }
    EXPECT_EQ(users, 1);
}

TEST_F(TlsSessions, ATls11OnlyClientIsRefused)
{
    start();
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_EQ(client.command("AUTH TLS"), AUTH_OK);
    TlsOptions old;
    old.version = TlsVersion::Tls1_1;
    EXPECT_FALSE(client.connection().start_tls(old));
    EXPECT_TRUE(server->process().wait_out_line("TLS handshake with 127.0.0.1 failed: unsupported protocol."));
    // TLS 1.2 is accepted.
    StdClient twelve;
    ASSERT_TRUE(twelve.connect(server->port()));
    ASSERT_EQ(twelve.command("AUTH TLS"), AUTH_OK);
    TlsOptions options;
    options.version = TlsVersion::Tls1_2;
    ASSERT_TRUE(twelve.connection().start_tls(options)) << twelve.connection().tls_failure();
    EXPECT_EQ(twelve.connection().tls_summary().rfind("TLS 1.2 TLS_ECDHE_ECDSA_WITH_", 0), 0u)
        << twelve.connection().tls_summary();
    EXPECT_TRUE(twelve.login("bob", "secret"));
}

// A handshake that never comes ends its connection at the login timeout, in
// clear with the login timeout's reply; garbage instead of a ClientHello
// ends it at once; a client beside them is served throughout. The same on
// the implicit TLS port, where the handshake is the first thing.
TEST_F(TlsSessions, StalledAndGarbageHandshakesEndTheirConnectionAlone)
{
    const int implicitPort = free_port();
    start("optional", "login_timeout = 2\nimplicit_tls_port = " + std::to_string(implicitPort) + "\n");
    write_file(server->root_path("file.bin"), pattern(300000));
    StdClient stalled;
    ASSERT_TRUE(stalled.connect(server->port()));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(stalled.command("AUTH TLS"), AUTH_OK);
    StdClient implicitStalled;
    ASSERT_TRUE(implicitStalled.connection().connect(implicitPort));

    StdClient garbage;
    ASSERT_TRUE(garbage.connect(server->port()));
    ASSERT_EQ(garbage.command("AUTH TLS"), AUTH_OK);
    ASSERT_TRUE(garbage.connection().send_raw(std::string(600, '\x16')));
    EXPECT_TRUE(garbage.connection().closed_by_peer(1500ms));
    StdClient implicitGarbage;
    ASSERT_TRUE(implicitGarbage.connection().connect(implicitPort));
    ASSERT_TRUE(implicitGarbage.connection().send_raw(std::string(600, '\x16')));
    EXPECT_TRUE(implicitGarbage.connection().closed_by_peer(1500ms));

    StdClient served;
    ASSERT_TRUE(served.connect(server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(served));
    const Transfer got = transfer(served, DataMode::Epsv, "127.0.0.1", "RETR file.bin");
    EXPECT_TRUE(got.data == pattern(300000));
    EXPECT_EQ(got.final, DONE);

    EXPECT_EQ(stalled.read_reply(5000ms), "421 Login timeout, closing control connection.\r\n");
    EXPECT_TRUE(stalled.connection().closed_by_peer());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4500ms);
    EXPECT_TRUE(server->process().wait_out_line(
        "TLS handshake with 127.0.0.1 failed: no handshake within login_timeout."));
    // The implicit port's stalled client is let go at the same bound.
    (void)implicitStalled.connection().read_all(3000ms);
    EXPECT_TRUE(implicitStalled.connection().closed_by_peer(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4500ms);
    EXPECT_EQ(served.command("NOOP"), "200 NOOP ok.\r\n");
}

// ---------------------------------------------------------------- tls = "required"

TEST_F(TlsSessions, RequiredTlsRefusesTheLoginAndTransfersInClear)
{
    start("required");
    write_file(server->root_path("file.txt"), "content");
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    // Nothing of a password travels in clear.
    EXPECT_EQ(client.command("USER bob"), SECURED_FIRST);
    EXPECT_EQ(client.command("PASS secret"), SECURED_FIRST);
    EXPECT_EQ(client.command("FEAT").rfind("211-Features:\r\n", 0), 0u);
    ASSERT_NO_FATAL_FAILURE(secure_login(client, false));
    // PROT C (and before any PROT): every command that opens a data
    // connection is refused before its 150, and nothing is opened.
    for (const char* prot : {"", "PROT C"}) {
        if (prot[0] != '\0') {
            ASSERT_EQ(client.command("PBSZ 0"), "200 PBSZ=0\r\n");
            ASSERT_EQ(client.command(prot), "200 PROT now Clear.\r\n");
        }
        for (const char* command : {"RETR file.txt", "STOR new.txt", "APPE file.txt", "LIST", "NLST", "MLSD"}) {
            ASSERT_NE(passive_port(client.command("EPSV")), 0);
            EXPECT_EQ(client.command(command), DATA_SECURED_FIRST) << prot << " " << command;
        }
    }
    EXPECT_FALSE(exists(server->root_path("new.txt")));
    EXPECT_EQ(read_file(server->root_path("file.txt")), "content");
    ASSERT_EQ(client.command("PROT P"), "200 PROT now Private.\r\n");
    const Transfer got = transfer(client, DataMode::Epsv, "127.0.0.1", "RETR file.txt");
    EXPECT_EQ(got.data, "content");
    EXPECT_EQ(got.final, DONE);
}

// ---------------------------------------------------------------- data connections

struct ModeCase {
    const char* name;
    DataMode mode;
    std::string address;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class TlsTransfers : public TlsSessions, public ::testing::WithParamInterface<ModeCase> {};

// Byte for byte both ways, in each data mode over each family, at the sizes
// around the server's units; the server is the TLS server on passive and
// active connections alike, resumes the control connection's session, and
// ends each download with close_notify.
TEST_P(TlsTransfers, MoveBytesExactlyOverEncryptedDataConnections)
{
    start("optional", "", "[\"127.0.0.1\", \"::1\"]");
    const ModeCase& c = GetParam();
    StdClient client;
    ASSERT_TRUE(client.connect_to(c.address, server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(client));
    for (const std::size_t size : {std::size_t{0}, (std::size_t{1} << 20) - 1, std::size_t{1} << 20,
                                   (std::size_t{1} << 20) + 1}) {
        SCOPED_TRACE(size);
        const std::string content = pattern(size);
        write_file(server->root_path("down.bin"), content);
        const Transfer down = transfer(client, c.mode, c.address, "RETR down.bin");
        EXPECT_TRUE(down.secured) << down.tlsFailure;
        EXPECT_TRUE(down.resumed);
        EXPECT_TRUE(down.data == content) << down.data.size();
        EXPECT_TRUE(down.closeNotify);
        EXPECT_EQ(down.final, DONE);
        const Transfer up = transfer(client, c.mode, c.address, "STOR up.bin", content);
        EXPECT_TRUE(up.secured) << up.tlsFailure;
        EXPECT_EQ(up.final, DONE);
        EXPECT_TRUE(read_file(server->root_path("up.bin")) == content);
    }
    const Transfer listing = transfer(client, c.mode, c.address, "NLST");
    EXPECT_EQ(listing.data, "down.bin\r\nup.bin\r\n");
    EXPECT_EQ(listing.final, DONE);
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsTransfers,
                         ::testing::Values(ModeCase{"Pasv", DataMode::Pasv, "127.0.0.1"},
                                           ModeCase{"Epsv", DataMode::Epsv, "127.0.0.1"},
                                           ModeCase{"Port", DataMode::Port, "127.0.0.1"},
                                           ModeCase{"Eprt", DataMode::Eprt, "127.0.0.1"},
                                           ModeCase{"EpsvIpv6", DataMode::Epsv, "::1"},
                                           ModeCase{"EprtIpv6", DataMode::Eprt, "::1"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// REST beyond 4 GiB, into a sparse file, both ways.
TEST_F(TlsSessions, RestBeyondFourGibibytesMovesTheRestOverTls)
{
    start();
    const std::uint64_t offset = (std::uint64_t{4} << 30) + 3;
    const std::string tail = pattern(70000);
    const std::string path = server->root_path("sparse.bin");
    {
        std::ofstream file(path, std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(client));
    EXPECT_EQ(client.command("SIZE sparse.bin"), "213 " + std::to_string(offset + tail.size()) + "\r\n");
    ASSERT_EQ(client.command("REST " + std::to_string(offset)).rfind("350 ", 0), 0u);
    const Transfer down = transfer(client, DataMode::Pasv, "127.0.0.1", "RETR sparse.bin");
    EXPECT_TRUE(down.data == tail) << down.data.size();
    EXPECT_EQ(down.final, DONE);
    ASSERT_EQ(client.command("REST " + std::to_string(offset + tail.size())).rfind("350 ", 0), 0u);
    const Transfer up = transfer(client, DataMode::Port, "127.0.0.1", "STOR sparse.bin", "appended");
    EXPECT_EQ(up.final, DONE);
    EXPECT_EQ(std::filesystem::file_size(path), offset + tail.size() + 8);
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string back(tail.size() + 8, '\0');
    file.read(back.data(), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(back == tail + "appended");
}

// A data connection that does not resume the control connection's session
// is closed before any byte moves, answered 425 and logged with the
// client's address; with the rule off it is served.
TEST_F(TlsSessions, ADataConnectionWithAFreshSessionIsRefused)
{
    start();
    write_file(server->root_path("file.txt"), "secret data");
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(client));
    DataSide fresh;
    fresh.resume = false;
    for (const DataMode mode : {DataMode::Pasv, DataMode::Port}) {
        SCOPED_TRACE(mode_name(mode));
        const Transfer down = transfer(client, mode, "127.0.0.1", "RETR file.txt", std::nullopt, fresh);
        EXPECT_EQ(down.data, "");
        EXPECT_FALSE(down.resumed);
        EXPECT_EQ(down.final, CANT_OPEN);
        const Transfer up = transfer(client, mode, "127.0.0.1", "STOR planted.txt", "planted", fresh);
        EXPECT_EQ(up.final, CANT_OPEN);
    }
    // Nothing planted: a new name is left as a failed upload leaves it, empty.
    EXPECT_TRUE(!exists(server->root_path("planted.txt")) || read_file(server->root_path("planted.txt")).empty());
    EXPECT_TRUE(server->process().wait_out_line(
        "Data connection from 127.0.0.1 refused: it did not resume the control connection's TLS session."));
    // The session goes on, and a resuming connection is served.
    const Transfer resumed = transfer(client, DataMode::Epsv, "127.0.0.1", "RETR file.txt");
    EXPECT_EQ(resumed.data, "secret data");
    EXPECT_EQ(resumed.final, DONE);
}

TEST_F(TlsSessions, WithoutTheReuseRuleAFreshSessionIsServed)
{
    start("optional", "tls_require_session_reuse = false\n");
    write_file(server->root_path("file.txt"), "data");
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(client));
    DataSide fresh;
    fresh.resume = false;
    const Transfer down = transfer(client, DataMode::Pasv, "127.0.0.1", "RETR file.txt", std::nullopt, fresh);
    EXPECT_TRUE(down.secured);
    EXPECT_FALSE(down.resumed);
    EXPECT_EQ(down.data, "data");
    EXPECT_EQ(down.final, DONE);
}

// A data connection in clear under PROT P fails its handshake, and one whose
// handshake never comes ends at data_timeout: 425 either way, the session
// goes on.
TEST_F(TlsSessions, ADataConnectionWithoutAHandshakeGets425)
{
    start("optional", "data_timeout = 1\n");
    write_file(server->root_path("file.txt"), "data");
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(client));
    DataSide clear;
    clear.tls = false;
    const auto began = std::chrono::steady_clock::now();
    const Transfer silent = transfer(client, DataMode::Pasv, "127.0.0.1", "RETR file.txt", std::nullopt, clear);
    EXPECT_EQ(silent.data, "");
    EXPECT_EQ(silent.final, CANT_OPEN);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
    EXPECT_TRUE(server->process().wait_out_line(
        "TLS handshake of the data connection with 127.0.0.1 failed: no handshake within data_timeout."));
    const Transfer upload = transfer(client, DataMode::Pasv, "127.0.0.1", "STOR x.txt", "USER bob\r\n", clear);
    EXPECT_EQ(upload.final, CANT_OPEN);
    EXPECT_TRUE(server->process().wait_out_line(
        "TLS handshake of the data connection with 127.0.0.1 failed: wrong version number."));
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
}

// An upload whose client closes without close_notify was cut: 426, and the
// file it would have replaced stays as it was. (The client's library then
// holds its session as one not to resume: each cut ends its session here.)
TEST_F(TlsSessions, AnUploadEndedWithoutCloseNotifyIsACut)
{
    start();
    write_file(server->root_path("old.txt"), "the old content");
    DataSide cut;
    cut.notify = false;
    for (const DataMode mode : {DataMode::Epsv, DataMode::Port}) {
        StdClient client;
        ASSERT_TRUE(client.connect(server->port()));
        ASSERT_NO_FATAL_FAILURE(secure_login(client));
        const Transfer whole = transfer(client, mode, "127.0.0.1", "STOR whole.txt", pattern(200000));
        EXPECT_EQ(whole.final, DONE) << mode_name(mode);
        EXPECT_TRUE(read_file(server->root_path("whole.txt")) == pattern(200000));
        const Transfer up = transfer(client, mode, "127.0.0.1", "STOR old.txt", pattern(200000), cut);
        EXPECT_TRUE(up.secured) << up.tlsFailure;
        EXPECT_EQ(up.final, ABORTED) << mode_name(mode);
        EXPECT_EQ(read_file(server->root_path("old.txt")), "the old content");
    }
}

// ---------------------------------------------------------------- implicit TLS

TEST_F(TlsSessions, TheImplicitPortSpeaksTlsFromTheFirstByte)
{
    const int implicitPort = free_port();
    start("optional", "implicit_tls_port = " + std::to_string(implicitPort) + "\n");
    EXPECT_TRUE(server->process().wait_err_line(LISTENING_PREFIX + "127.0.0.1 port " + std::to_string(server->port()) +
                                                ", standard dialect, TLS optional, implicit TLS on port " +
                                                std::to_string(implicitPort)));
    write_file(server->root_path("file.bin"), pattern(100000));
    StdClient client;
    ASSERT_TRUE(client.connection().connect(implicitPort));
    ASSERT_TRUE(client.connection().start_tls()) << client.connection().tls_failure();
    EXPECT_EQ(client.read_reply(), "220 Kavlune Ftp-Server ready.\r\n");
    EXPECT_EQ(client.command("AUTH TLS"), "503 The connection is secured already.\r\n");
    ASSERT_TRUE(client.login("bob", "secret"));
    ASSERT_EQ(client.command("PBSZ 0"), "200 PBSZ=0\r\n");
    ASSERT_EQ(client.command("PROT P"), "200 PROT now Private.\r\n");
    const Transfer got = transfer(client, DataMode::Pasv, "127.0.0.1", "RETR file.bin");
    EXPECT_TRUE(got.data == pattern(100000));
    EXPECT_EQ(got.final, DONE);
    // A client in clear there hears nothing, and is let go.
    StdClient plain;
    ASSERT_TRUE(plain.connection().connect(implicitPort));
    ASSERT_TRUE(plain.connection().send_raw("USER bob\r\n"));
    EXPECT_TRUE(plain.connection().closed_by_peer());
    // The port of the settings still speaks clear first.
    StdClient explicitClient;
    ASSERT_TRUE(explicitClient.connect(server->port()));
    EXPECT_EQ(explicitClient.banner(), "220 Kavlune Ftp-Server ready.\r\n");
}

// ---------------------------------------------------------------- reload and log

TEST_F(TlsSessions, SighupPutsARenewedCertificateInPlaceForNewConnections)
{
    start();
    write_file(server->root_path("file.txt"), "data");
    StdClient before;
    ASSERT_TRUE(before.connect(server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(before));
    EXPECT_EQ(before.connection().tls_peer_name(), "localhost");
    // The renewed pair in the same files, as a renewal leaves them.
    const TestCredentials renewed = make_test_credentials(certificates.path(), "renewed", "renewed.localhost");
    write_file(credentials.chain, read_file(renewed.chain));
    write_file(credentials.key, read_file(renewed.key));
    server->process().signal(SIGHUP);
    ASSERT_TRUE(server->process().wait_out([&](const std::string& line) {
        return line.rfind("TLS Reloaded at Time:", 0) == 0 && line.find(credentials.chain) != std::string::npos;
    }));
    StdClient after;
    ASSERT_TRUE(after.connect(server->port()));
    ASSERT_TRUE(after.auth_tls());
    EXPECT_EQ(after.connection().tls_peer_name(), "renewed.localhost");
    // The session from before goes on with its own, data connections too.
    const Transfer got = transfer(before, DataMode::Pasv, "127.0.0.1", "RETR file.txt");
    EXPECT_EQ(got.data, "data");
    EXPECT_EQ(got.final, DONE);

    // A key that does not match keeps the pair in place, and says why.
    write_file(credentials.key, read_file(make_test_credentials(certificates.path(), "third").key));
    server->process().signal(SIGHUP);
    ASSERT_TRUE(server->process().wait_out([](const std::string& line) {
        return line.rfind("Reload Refused at Time:", 0) == 0 &&
               line.find("tls_key: ") != std::string::npos &&
               line.find("the key does not match the certificate") != std::string::npos;
    }));
    StdClient third;
    ASSERT_TRUE(third.connect(server->port()));
    ASSERT_TRUE(third.auth_tls());
    EXPECT_EQ(third.connection().tls_peer_name(), "renewed.localhost");
}

TEST_F(TlsSessions, TheTransferLogMarksEncryptedTransfers)
{
    start("optional", "transfer_log = \"" + certificates / "xferlog" + "\"\n");
    write_file(server->root_path("file.txt"), "data");
    StdClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_NO_FATAL_FAILURE(secure_login(client));
    EXPECT_EQ(transfer(client, DataMode::Pasv, "127.0.0.1", "RETR file.txt").final, DONE);
    ASSERT_EQ(client.command("PROT C"), "200 PROT now Clear.\r\n");
    DataSide clear;
    clear.tls = false;
    EXPECT_EQ(transfer(client, DataMode::Pasv, "127.0.0.1", "RETR file.txt", std::nullopt, clear).final, DONE);
    ASSERT_TRUE(server->stop().has_value());
    const std::string log = read_file(certificates / "xferlog");
    const std::size_t first = log.find('\n');
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.substr(0, first).find(" o r bob ftps 0 * c"), std::string::npos) << log;
    EXPECT_NE(log.substr(first + 1).find(" o r bob ftp 0 * c"), std::string::npos) << log;
}

} // namespace
