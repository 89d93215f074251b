// What no client can do to a session: hold a slot by saying nothing, stall a
// transfer for good, make the server dial itself or a local service, guess
// passwords at speed, smuggle commands past the framing, or put its password
// into the log. Each runs against the real server with short limits.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace kt;
using namespace kt::reply;

Server::Options with_limits(const std::string& limits)
{
    Server::Options options;
    options.limits = limits;
    return options;
}

// Makes count empty files with names of 240 bytes in dir (n00000xxx…,
// n00001xxx…, …): 20 000 of them list as nearly 5 MB, more than the socket
// buffers of a connection that is never read hold, however large the
// kernel lets them grow.
void make_names(const std::string& dir, int count)
{
    const std::string padding(234, 'x');
    char number[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(number, sizeof number, "n%05d", i);
        write_file(dir + "/" + number + padding, "");
    }
}

// A loopback port whose listener never answers a connect: its accept queue
// (of length 0) is full with one connection nobody accepts, so the kernel
// drops every further SYN, and a connect to it stays unanswered.
class UnansweredPort {
public:
    UnansweredPort()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener_, 0) != 0)
            return;
        socklen_t length = sizeof where;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        for (Connection& filler : fillers_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
            filler = Connection(fd);
        }
        std::this_thread::sleep_for(100ms);
    }
    ~UnansweredPort() { ::close(listener_); }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    [[nodiscard]] bool ready() const { return port_ != 0; }
    [[nodiscard]] std::string port_argument() const
    {
        return "127,0,0,1," + std::to_string(port_ / 256) + "," + std::to_string(port_ % 256);
    }

private:
    int listener_ = -1;
    int port_ = 0;
    Connection fillers_[3];
};

// How many lines of the server's log mention text.
std::size_t count_lines(Process& process, const std::string& text)
{
    const auto lines = process.out_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// ---------------------------------------------------------------- silent clients

TEST(Timeouts, SilentClientsLoseTheirSlotsAndTheNextClientIsServed)
{
    Server server(with_limits("login_timeout = 1\nidle_timeout = 1\n" + TEST_LIMITS));
    ASSERT_TRUE(server.started());
    // Five connections that never log in take every slot; one more is refused.
    std::vector<FtpClient> silent(5);
    for (FtpClient& client : silent)
        ASSERT_TRUE(client.connect(server.port()));
    FtpClient sixth;
    ASSERT_TRUE(sixth.connect(server.port()));
    EXPECT_EQ(sixth.banner(), TOO_MANY);
    // Each is answered 421 and closed once its login time is over.
    for (FtpClient& client : silent) {
        EXPECT_EQ(client.read_reply(5000ms), LOGIN_TIMEOUT);
        EXPECT_TRUE(client.connection().closed_by_peer());
    }
    ASSERT_TRUE(server.process().wait_out_count(1, 1000ms));
    EXPECT_TRUE(server.process().wait_out([](const std::string& l) { return l == "421 Login time is over. Closing connection."; }));
    FtpClient next;
    ASSERT_TRUE(next.connect(server.port()));
    EXPECT_EQ(next.banner(), BANNER);
    EXPECT_TRUE(next.login("bob", "secret"));
}

TEST(Timeouts, CommandsDoNotPutOffTheLoginDeadline)
{
    Server server(with_limits("login_timeout = 1\nidle_timeout = 0\n" + TEST_LIMITS));
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    std::string last;
    // A NOOP every 200 ms for at most 4 s: the 421 comes after about 1 s.
    for (int i = 0; i < 20; ++i) {
        last = client.command("NOOP", 2000ms);
        if (last != LOGIN_FIRST)
            break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(last, LOGIN_TIMEOUT);
    EXPECT_TRUE(client.connection().closed_by_peer());
}

TEST(Timeouts, AnIdleLoggedInSessionIsClosedButNotBeforeItIsIdle)
{
    Server server(with_limits("login_timeout = 0\nidle_timeout = 1\n" + TEST_LIMITS));
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    // Commands keep it alive well past the idle limit.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(client.command("PWD"), current_dir("\\"));
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(client.read_reply(5000ms), IDLE_TIMEOUT);
    EXPECT_TRUE(client.connection().closed_by_peer());
    EXPECT_TRUE(server.process().wait_out([](const std::string& l) { return l.find(" >> - bob -  disconnected.") != std::string::npos; }));
}

TEST(Timeouts, AClientThatNeverReadsItsRepliesIsClosed)
{
    Server server(with_limits("data_timeout = 1\n" + TEST_LIMITS));
    ASSERT_TRUE(server.started());
    // A small receive window, set before the connect so that it holds.
    Connection client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    // Commands whose replies nobody reads: once the server's replies fill the
    // connection, it gives up on the client. Filling the kernel's buffers
    // takes some 70 000 commands, each answered and logged: a second or two
    // here, more than 10 s under ThreadSanitizer on a busy machine; hence
    // the generous bound.
    std::string lines;
    for (int i = 0; i < 2000; ++i)
        lines += "NOOP\r\n";
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!closed && std::chrono::steady_clock::now() < until) {
        const ssize_t sent = ::send(client.fd(), lines.data(), lines.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            closed = true;
        else
            std::this_thread::sleep_for(20ms);
        closed = closed || count_lines(server.process(), "disconnected.") > 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.process().wait_out([](const std::string& l) { return l.find("disconnected.") != std::string::npos; }));
    FtpClient next;
    ASSERT_TRUE(next.connect(server.port()));
    EXPECT_TRUE(next.login("bob", "secret"));
}

// ---------------------------------------------------------------- transfers that never end

class StalledTransfers : public ::testing::Test {
protected:
    Server server{with_limits("data_timeout = 1\n" + TEST_LIMITS)};
    FtpClient client;
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
        write_file(server.root_path("big.bin"), std::string(32u << 20, 'b'));
    }
};

TEST_F(StalledTransfers, ARetrThatIsNeverReadEndsWith426)
{
    DataListener listener("127.0.0.1", 0, 4096);
    ASSERT_EQ(client.port(listener), PORT_OK);
    EXPECT_EQ(client.command("RETR big.bin"), OPENING_DATA);
    auto data = listener.accept();
    ASSERT_TRUE(data.has_value());
    // Nothing is read: the server gives up after the data timeout.
    EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
}

TEST_F(StalledTransfers, AStorThatSendsNothingEndsWith426)
{
    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    EXPECT_EQ(client.command("STOR quiet.bin"), OPENING_DATA);
    auto data = listener.accept();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->send_raw("some"));
    EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);
    EXPECT_EQ(read_file(server.root_path("quiet.bin")), "some");
}

TEST_F(StalledTransfers, AConnectThatIsNeverAnsweredEndsWith425)
{
    UnansweredPort target;
    ASSERT_TRUE(target.ready());
    ASSERT_EQ(client.command("PORT " + target.port_argument()), PORT_OK);
    EXPECT_EQ(client.command("RETR big.bin"), OPENING_DATA);
    EXPECT_EQ(client.read_reply(10000ms), CANT_OPEN_DATA);
}

TEST_F(StalledTransfers, AListingThatIsNeverReadEndsWith426AndTheQuitAfterItIsAnswered)
{
    // Short lines, each paced: the send buffer takes every one of them long
    // after the client has stopped reading, yet the socket never drains.
    make_names(server.root(), 20000);
    DataListener listener("127.0.0.1", 0, 4096);
    ASSERT_EQ(client.port(listener), PORT_OK);
    EXPECT_EQ(client.command("LIST"), OPENING_DATA);
    auto data = listener.accept();
    ASSERT_TRUE(data.has_value());
    // The classic dialect reads the QUIT only after the listing.
    ASSERT_TRUE(client.connection().send_raw("QUIT\r\n"));
    EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);
    EXPECT_EQ(client.read_reply(), GOOD_BYE);
}

// Enough entries that their listing outgrows what the kernel can hold for
// a connection nobody reads (twice its largest send buffer): names of 250
// bytes, made in folder.
std::size_t make_long_listing(const std::string& folder)
{
    std::size_t sendBufferMax = 4u << 20;
    std::istringstream(read_file("/proc/sys/net/ipv4/tcp_wmem")) >> sendBufferMax >> sendBufferMax >> sendBufferMax;
    const std::size_t count = 2 * sendBufferMax / 250 + 1000;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.resize(250, 'n');
        const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return i;
        ::close(fd);
    }
    return count;
}

// A classic LIST paces its lines on the connection's writability, and the
// kernel takes short lines long after the peer has stopped reading: each
// line waited its 300 ms and "nothing moved" never came, so a long listing
// to a connection that is never read held the session for hours, and every
// command sent behind it (as a fuzzing client found, TYPE ..\.... among
// them) went unanswered. The time the connection stays full counts toward
// data_timeout: the listing ends with 426 and the command behind it is
// answered.
TEST_F(StalledTransfers, ALongListingThatIsNeverReadEndsAndTheCommandBehindItIsAnswered)
{
    ASSERT_GT(make_long_listing(server.root()), 10000u);
    // The minimal sequence the fuzzing client's run came down to: PORT to a
    // listener that never accepts, LIST, a command right behind it.
    DataListener listener("127.0.0.1", 0, 4096);
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_TRUE(client.connection().send_raw("LIST\r\nTYPE ..\\....\r\n"));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_reply(), OPENING_DATA);
    // Within data_timeout (1 s) of the connection staying full, plus the
    // connect and the last line's wait.
    EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);
    EXPECT_EQ(client.read_reply(1000ms), UNKNOWN);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
}

// RETR of a large file, and LIST of a long directory, to connections that
// are never read.
class ControlClose : public ::testing::TestWithParam<const char*> {};

TEST_P(ControlClose, ATransferEndsWhenItsControlConnectionCloses)
{
    // No data timeout at all: only the closing control connection ends it.
    Server server(with_limits("data_timeout = 0\n" + TEST_LIMITS));
    ASSERT_TRUE(server.started());
    write_file(server.root_path("big.bin"), std::string(32u << 20, 'b'));
    if (std::string(GetParam()) == "LIST") {
        ASSERT_GT(make_long_listing(server.root()), 10000u);
    }
    std::vector<FtpClient> clients(5);
    std::vector<std::unique_ptr<DataListener>> listeners;
    std::vector<Connection> data;
    for (FtpClient& client : clients) {
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
        listeners.push_back(std::make_unique<DataListener>("127.0.0.1", 0, 4096));
        ASSERT_EQ(client.port(*listeners.back()), PORT_OK);
        EXPECT_EQ(client.command(GetParam()), OPENING_DATA);
        auto accepted = listeners.back()->accept();
        ASSERT_TRUE(accepted.has_value());
        data.push_back(std::move(*accepted));
    }
    // Every slot is held by a transfer that nobody reads; the clients go.
    for (FtpClient& client : clients)
        client.connection().close();
    FtpClient next;
    bool served = false;
    for (int i = 0; i < 30 && !served; ++i) {
        ASSERT_TRUE(next.connect(server.port()));
        served = next.banner() == BANNER;
        if (!served)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

// One slot, no data timeout: only the closing control connection can free
// the slot of a session whose data connection is stuck.
Server::Options one_slot_without_data_timeout(bool standard)
{
    Server::Options options =
        with_limits("data_timeout = 0\nmax_clients = 1\n" + TEST_LIMITS + (standard ? "profile = \"standard\"\n" : ""));
    return options;
}

// The slot is free again within a bound: the session has logged its end,
// and the next client is greeted instead of being turned away (the slot
// itself is given back a moment after the log line).
void expect_slot_free(Server& server, bool standard)
{
    EXPECT_TRUE(server.process().wait_out(
        [](const std::string& l) { return l.find(" >> - bob -  disconnected.") != std::string::npos; }, 5000ms));
    std::string banner;
    for (int i = 0; i < 50 && banner.substr(0, 4) != "220 "; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(100ms);
        std::unique_ptr<FtpClient> next = standard ? std::make_unique<StdClient>() : std::make_unique<FtpClient>();
        ASSERT_TRUE(next->connect(server.port()));
        banner = next->banner();
    }
    EXPECT_EQ(banner.substr(0, 4), "220 ") << printable(banner);
}

TEST(UnreadListing, EndsWhenItsControlConnectionCloses)
{
    Server server(one_slot_without_data_timeout(false));
    ASSERT_TRUE(server.started());
    make_names(server.root(), 20000);
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    DataListener listener("127.0.0.1", 0, 4096);
    ASSERT_EQ(client.port(listener), PORT_OK);
    EXPECT_EQ(client.command("LIST"), OPENING_DATA);
    auto data = listener.accept();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(client.connection().send_raw("QUIT\r\n"));
    client.connection().close();
    expect_slot_free(server, false);
}

class HangingConnect : public ::testing::TestWithParam<bool> {};

TEST_P(HangingConnect, EndsWhenTheControlConnectionCloses)
{
    const bool standard = GetParam();
    Server server(one_slot_without_data_timeout(standard));
    ASSERT_TRUE(server.started());
    std::unique_ptr<FtpClient> client = standard ? std::make_unique<StdClient>() : std::make_unique<FtpClient>();
    ASSERT_TRUE(client->connect(server.port()));
    ASSERT_EQ(client->command("USER bob").substr(0, 4), "331 ");
    ASSERT_EQ(client->command("PASS secret").substr(0, 4), "230 ");
    UnansweredPort target;
    ASSERT_TRUE(target.ready());
    ASSERT_EQ(client->command("PORT " + target.port_argument()).substr(0, 4), "200 ");
    ASSERT_EQ(client->command("LIST").substr(0, 4), "150 ");
    // The connect is under way, with no limit of its own; the client goes.
    client->connection().close();
    expect_slot_free(server, standard);
}

INSTANTIATE_TEST_SUITE_P(Dialects, HangingConnect, ::testing::Values(false, true),
                         [](const auto& testInfo) { return std::string(testInfo.param ? "Standard" : "Classic"); });
INSTANTIATE_TEST_SUITE_P(Commands, ControlClose, ::testing::Values("RETR big.bin", "LIST"),
                         [](const auto& testInfo) { return std::string(testInfo.param).substr(0, 4); });

// ---------------------------------------------------------------- PORT

struct PortCase {
    const char* name;
    std::string argument; // "<own>" stands for the server's own port
    std::string reply;
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }
};

class PortTargets : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortTargets, OnlyUnprivilegedForeignPortsOfTheClient)
{
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    std::string argument = GetParam().argument;
    if (argument == "<own>")
        argument = "127,0,0,1," + std::to_string(server.port() / 256) + "," + std::to_string(server.port() % 256);
    if (argument == "<own+65536>")
        argument = "127,0,0,1," + std::to_string(server.port() / 256 + 256) + "," + std::to_string(server.port() % 256);
    EXPECT_EQ(client.command("PORT " + argument), GetParam().reply);
    // A refused PORT leaves no endpoint: the transfer cannot reach anything.
    if (GetParam().reply == PORT_REQUIRED) {
        EXPECT_EQ(client.command("LIST"), OPENING_DATA);
        EXPECT_EQ(client.read_reply(), CANT_OPEN_DATA);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortTargets,
    ::testing::Values(PortCase{"Port1000", "127,0,0,1,3,232", PORT_REQUIRED},
                      PortCase{"Port21", "127,0,0,1,0,21", PORT_REQUIRED},
                      PortCase{"WrappedHigh", "127,0,0,1,259,232", PORT_REQUIRED},
                      PortCase{"WrappedNegative", "127,0,0,1,-253,232", PORT_REQUIRED},
                      PortCase{"WrappedLow", "127,0,0,1,0,66536", PORT_REQUIRED},
                      PortCase{"PortZero", "127,0,0,1,0,0", PORT_REQUIRED},
                      PortCase{"OwnPort", "<own>", PORT_REQUIRED},
                      PortCase{"OwnPortWrapped", "<own+65536>", PORT_REQUIRED},
                      PortCase{"Port1024", "127,0,0,1,4,0", PORT_OK},
                      PortCase{"Port65535", "127,0,0,1,255,255", PORT_OK}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---------------------------------------------------------------- password guessing

TEST(LoginFailures, TheThirdFailureClosesTheConnection)
{
    Server server(with_limits("login_failure_delay = 0\nmax_login_failures = 3\n"));
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
        EXPECT_EQ(client.command("PASS wrong"), REFUSED) << attempt;
    }
    ASSERT_EQ(client.command("USER nobody"), PASSWORD_EXPECTED);
    EXPECT_EQ(client.command("PASS wrong"), REFUSED);
    EXPECT_EQ(client.read_reply(), TOO_MANY_FAILURES);
    EXPECT_TRUE(client.connection().closed_by_peer());
    // A new connection starts counting afresh.
    FtpClient again;
    ASSERT_TRUE(again.connect(server.port()));
    EXPECT_TRUE(again.login("bob", "secret"));
}

TEST(LoginFailures, AFailedPassIsAnsweredOnlyAfterTheDelay)
{
    Server server(with_limits("login_failure_delay = 1\nmax_login_failures = 0\n"));
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
    ASSERT_TRUE(client.connection().send_raw("PASS wrong\r\n"));
    EXPECT_EQ(client.connection().read_for(500ms), "") << "answered before the delay";
    EXPECT_EQ(client.read_reply(5000ms), REFUSED);
    // A right password is not delayed beyond its verification.
    EXPECT_TRUE(client.login("bob", "secret"));
}

// ---------------------------------------------------------------- the log

struct PasswordLine {
    const char* name;
    std::string line;
    friend void PrintTo(const PasswordLine& c, std::ostream* os) { *os << c.name; }
};

class PasswordInTheLog : public ::testing::TestWithParam<PasswordLine> {};

TEST_P(PasswordInTheLog, NeverShowsTheSecret)
{
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.command("USER bob"), PASSWORD_EXPECTED);
    const std::string reply = client.raw_command(GetParam().line);
    EXPECT_EQ(reply.substr(0, 1), "5") << printable(reply);
    ASSERT_EQ(client.command("QUIT"), GOOD_BYE);
    ASSERT_TRUE(server.process().wait_out([](const std::string& l) { return l.find("disconnected.") != std::string::npos; }));
    const auto lines = server.process().out_lines();
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("Zq7"), std::string::npos) << line;
    // The word is logged as "pass", followed by an empty argument line.
    auto at = std::find(lines.begin(), lines.end(), "pass");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PasswordInTheLog,
    ::testing::Values(PasswordLine{"Space", "PASS Zq7secret\r\n"}, PasswordLine{"Tab", "PASS\tZq7secret\r\n"},
                      PasswordLine{"LeadingSpace", " PASS Zq7secret\r\n"}, PasswordLine{"LineFeed", "PASS\nZq7secret\r\n"},
                      PasswordLine{"MixedCase", "pAsS Zq7secret\r\n"}, PasswordLine{"LongerWord", "PASSWORD Zq7secret\r\n"},
                      PasswordLine{"GluedOn", "PASSZq7secret\r\n"}, PasswordLine{"NoLineEnd", "PASS\tZq7secret"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LogCut, ALongArgumentIsLoggedCutWithAMark)
{
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    const std::string name(2000, 'n');
    EXPECT_EQ(client.command("CWD " + name), NO_SUCH_DIR);
    const std::string shown = std::string(512, 'n') + "[... cut, 2000 bytes in all]";
    EXPECT_TRUE(server.process().wait_out_line(shown));
}

// ---------------------------------------------------------------- framing

class Framing : public LoggedInTest {};

TEST_F(Framing, ThirtyCommandsInOneSendAreEachAnsweredAndRun)
{
    std::string lines;
    for (int i = 0; i < 30; ++i)
        lines += "MKD d" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(client.connection().send_raw(lines));
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(client.read_reply(), DIR_CREATED) << i;
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(std::filesystem::is_directory(at("d" + std::to_string(i)))) << i;
    // Each is logged as a command of its own: the last one's reply follows its argument.
    const auto last = server.process().wait_out_line("d29");
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(server.process().wait_out_line("257 Directory created.", DEFAULT_TIMEOUT, *last));
    EXPECT_EQ(count_lines(server.process(), "257 Directory created."), 30u);
}

TEST_F(Framing, TheTailOfAnOverLongLineNeverRuns)
{
    write_file(at("v1.txt"), "keep");
    ASSERT_TRUE(client.connection().send_raw("PWD" + std::string(70000, ' ') + "DELE v1.txt\r\n"));
    EXPECT_EQ(client.read_reply(), LINE_TOO_LONG);
    EXPECT_EQ(client.connection().read_for(300ms), "") << "one answer for the whole line";
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
    EXPECT_EQ(read_file(at("v1.txt")), "keep");
}

TEST_F(Framing, ALineCutAtTheEndOfAFullReceiveIsJoinedWithTheRest)
{
    // 64990 bytes of one command, then a second one split across the buffer's end.
    const std::string first = "CWD " + std::string(64990 - 6, 'x') + "\r\n";
    ASSERT_EQ(first.size(), 64990u);
    ASSERT_TRUE(client.connection().send_raw(first + "MKD joined_name\r\n"));
    EXPECT_EQ(client.read_reply(), NO_SUCH_DIR);
    EXPECT_EQ(client.read_reply(), DIR_CREATED);
    EXPECT_TRUE(std::filesystem::is_directory(at("joined_name")));
}

// A command that TCP delivers in two pieces runs once, whole: the piece
// without a line end waits for its rest.
TEST_F(Framing, ACommandInTwoPiecesRunsOnceWhole)
{
    write_file(at("v"), "keep");
    write_file(at("v4.txt"), "delete");
    ASSERT_TRUE(client.connection().send_raw("DELE v"));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.raw_command("4.txt\r\n"), FILE_DELETED);
    EXPECT_EQ(client.connection().read_for(300ms), "") << "one answer for the whole line";
    EXPECT_EQ(read_file(at("v")), "keep");
    EXPECT_FALSE(exists(at("v4.txt")));
    // Logged as one command: its word, then the whole name as its argument.
    ASSERT_TRUE(server.process().wait_out_line(console::shown(FILE_DELETED)));
    const auto lines = server.process().out_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "v4.txt"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "4.txt"), 0) << "a piece ran as a command of its own";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "v"), 0);
}

TEST(FramingPieces, APasswordInTwoPiecesLogsInAndNoPieceOfItIsLogged)
{
    Server::Options options;
    options.accounts = {{"carol", "S3cret-Pa55"}};
    Server server(options);
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.command("USER carol"), PASSWORD_EXPECTED);
    ASSERT_TRUE(client.connection().send_raw("PASS S3cr"));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.raw_command("et-Pa55\r\n"), LOGGED_IN);
    EXPECT_EQ(client.command("QUIT"), GOOD_BYE);
    ASSERT_TRUE(server.process().wait_out([](const std::string& l) { return l.find("disconnected.") != std::string::npos; }));
    for (const std::string& line : server.process().out_lines()) {
        EXPECT_EQ(line.find("S3cr"), std::string::npos) << line;
        EXPECT_EQ(line.find("et-pa55"), std::string::npos) << line;
    }
}

TEST_F(Framing, ALineFeedAfterTheCrBelongsToTheLineEnd)
{
    EXPECT_EQ(client.raw_command("PWD\r"), current_dir("\\"));
    // The LF of that line end arrives on its own, then the next command.
    ASSERT_TRUE(client.connection().send_raw("\n"));
    EXPECT_EQ(client.connection().read_for(200ms), "");
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
}

} // namespace
