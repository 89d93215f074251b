// The PROXY protocol against the real server over loopback, the test
// playing the balancer from 127.0.0.1 (the trusted proxy) for clients it
// names: headers of both versions, the server's silence until a header has
// come, what closes a connection without a banner, and the client's real
// address wherever an address is used (the log, the transfer log, the
// access rules, the per-address limit, the PORT check, the passive check),
// with passive_port_offset and the address PASV announces.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace kt;

const std::string STD_BANNER = "220 Kavlune Ftp-Server ready.\r\n";
const std::string PROXIED = "profile = \"standard\"\nproxy_protocol = true\ntrusted_proxies = [\"127.0.0.1\", \"::1\"]\n";

Server::Options proxied(const std::string& lines = "")
{
    Server::Options options;
    options.limits = TEST_LIMITS + PROXIED + lines;
    return options;
}

// A control connection through the balancer: the header first, then the
// conversation of the client it names.
class Proxied : public StdClient {
public:
    // Connects from the balancer's address and sends header; the banner, or
    // what came instead before the close.
    std::string open(int port, const std::string& header, const std::string& from = "127.0.0.1")
    {
        if (!connection().connect(port, "127.0.0.1", from) || !connection().send_raw(header))
            return "(no connection)";
        return read_reply();
    }
};

long lines_equal(Process& process, const std::string& line)
{
    const std::vector<std::string> lines = process.out_lines();
    return std::count(lines.begin(), lines.end(), line);
}

struct HeaderCase {
    const char* name;
    std::string header;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyHeaders : public ::testing::TestWithParam<HeaderCase> {};

// 127.0.0.2 is the client; the connection itself is the balancer's, from
// 127.0.0.1. PORT may name the client and not the balancer.
TEST_P(ProxyHeaders, TheClientNamedIsTheSessionsClient)
{
    Server::Options options = proxied("transfer_log = \"xferlog\"\n");
    Server server(options);
    ASSERT_TRUE(server.started());
    write_file(server.root_path("a.txt"), "hello");
    Proxied client;
    ASSERT_EQ(client.open(server.port(), GetParam().header), STD_BANNER);
    ASSERT_TRUE(client.login("bob", "secret"));
    DataListener atBalancer("127.0.0.1");
    EXPECT_EQ(client.port(atBalancer), "501 Illegal PORT command.\r\n");
    DataListener atClient("127.0.0.2");
    EXPECT_EQ(client.port(atClient), "200 PORT command successful.\r\n");
    const TransferResult got = receive_data(client, atClient, "RETR a.txt");
    EXPECT_EQ(got.data, "hello");
    EXPECT_EQ(got.final, "226 Transfer complete.\r\n");
    EXPECT_EQ(client.command("QUIT"), "221 Goodbye.\r\n");
    ASSERT_TRUE(server.process().wait_out([](const std::string& l) { return l.find("disconnected.") != std::string::npos; }));
    // The transfer log names the client, not the balancer.
    bool logged = false;
    for (int i = 0; i < 100 && !logged; ++i) {
        logged = read_file(server.folder("xferlog")).find(" 127.0.0.2 5 ") != std::string::npos;
        if (!logged)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged) << read_file(server.folder("xferlog"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ProxyHeaders,
    ::testing::Values(HeaderCase{"V1", proxy_v1_header("127.0.0.2", 40000, "127.0.0.1", 21)},
                      HeaderCase{"V2", proxy_v2_header("127.0.0.2", 40000, "127.0.0.1", 21)},
                      // IPv4-mapped in a TCP6 header: the IPv4 client.
                      HeaderCase{"V2Tcp6Mapped", proxy_v2_header("::ffff:127.0.0.2", 40000, "::ffff:127.0.0.1", 21)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ProxyProtocol, ACommandBehindTheHeaderIsAnsweredAfterTheBanner)
{
    Server server(proxied());
    ASSERT_TRUE(server.started());
    Proxied client;
    ASSERT_EQ(client.open(server.port(), proxy_v1_header("127.0.0.2", 40000, "127.0.0.1", 21) + "SYST\r\n"),
              STD_BANNER);
    EXPECT_EQ(client.read_reply(), "215 UNIX Type: L8\r\n");
}

TEST(ProxyProtocol, NothingIsSentBeforeTheHeaderAndAWaitHoldsUpNoOtherConnection)
{
    Server server(proxied());
    ASSERT_TRUE(server.started());
    Connection waiting;
    ASSERT_TRUE(waiting.connect(server.port(), "127.0.0.1", "127.0.0.1"));
    ASSERT_TRUE(waiting.send_raw("PROXY TCP4 127.0."));
    // Another connection is served meanwhile.
    Proxied other;
    EXPECT_EQ(other.open(server.port(), proxy_v2_header("127.0.0.3", 1, "127.0.0.1", 21)), STD_BANNER);
    EXPECT_EQ(waiting.read_for(300ms), "") << "a word before the header has come";
    ASSERT_TRUE(waiting.send_raw("0.2 127.0.0.1 40000 21\r\n"));
    EXPECT_EQ(waiting.read_until("\r\n"), STD_BANNER);
    EXPECT_TRUE(server.process().wait_out_line("Users Number = 2: Max = 50"));
}

struct Closing {
    const char* name;
    std::string from;
    std::string sent;
    bool closeAfter; // the client closes after sending
    std::string logged;
    friend void PrintTo(const Closing& c, std::ostream* os) { *os << c.name; }
};

class ProxyRefusals : public ::testing::TestWithParam<Closing> {};

TEST_P(ProxyRefusals, CloseTheConnectionWithoutABanner)
{
    const Closing& c = GetParam();
    Server server(proxied("login_timeout = 1\n"));
    ASSERT_TRUE(server.started());
    Connection client;
    ASSERT_TRUE(client.connect(server.port(), "127.0.0.1", c.from));
    ASSERT_TRUE(client.send_raw(c.sent));
    if (c.closeAfter)
        ::shutdown(client.fd(), SHUT_WR);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_all(5000ms), "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4000ms) << "closed within login_timeout and a margin";
    EXPECT_TRUE(server.process().wait_out_line(c.logged));
    EXPECT_EQ(lines_equal(server.process(), "Users Number = 1: Max = 50"), 0) << "no session began";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProxyRefusals,
    ::testing::Values(
        Closing{"FromAnUntrustedAddress", "127.0.0.2", proxy_v1_header("127.0.0.5", 1, "127.0.0.1", 21), false,
                "Refused 127.0.0.2: not a trusted proxy"},
        Closing{"NoHeaderButACommand", "127.0.0.1", "USER bob\r\n", false, "Refused 127.0.0.1: no PROXY header"},
        Closing{"Malformed", "127.0.0.1", "PROXY TCP4 127.0.0.2 127.0.0.1 99999 21\r\n", false,
                "Refused 127.0.0.1: a PROXY header with a port that is not one"},
        Closing{"TruncatedThenClosed", "127.0.0.1", proxy_v2_header("127.0.0.2", 1, "127.0.0.1", 21).substr(0, 20),
                true, "Refused 127.0.0.1: closed before its PROXY header had ended"},
        Closing{"TruncatedAndLate", "127.0.0.1", "PROXY TCP4 127.0.0.2 ", false,
                "Refused 127.0.0.1: no PROXY header within 1 s"},
        Closing{"NothingAtAll", "127.0.0.1", "", false, "Refused 127.0.0.1: no PROXY header within 1 s"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ProxyProtocol, TheRealAddressMeetsTheAccessRulesAndThePerAddressLimit)
{
    Server server(proxied("deny = \"127.0.0.9\"\nmax_clients_per_address = 1\n"));
    ASSERT_TRUE(server.started());
    Proxied denied;
    EXPECT_EQ(denied.open(server.port(), proxy_v1_header("127.0.0.9", 1, "127.0.0.1", 21)),
              "421 Service not available to your address.\r\n");
    EXPECT_TRUE(server.process().wait_out_line("Refused 127.0.0.9: not allowed by the access rules"));
    // Every connection comes from the balancer's 127.0.0.1; the limit
    // counts the clients the headers name.
    Proxied first;
    ASSERT_EQ(first.open(server.port(), proxy_v2_header("127.0.0.2", 1, "127.0.0.1", 21)), STD_BANNER);
    Proxied second;
    EXPECT_EQ(second.open(server.port(), proxy_v2_header("127.0.0.2", 2, "127.0.0.1", 21)),
              "421 Too many connections from your address, try again later.\r\n");
    EXPECT_TRUE(server.process().wait_out_line("Refused 127.0.0.2: too many connections from the address (1 of 1)"));
    Proxied another;
    EXPECT_EQ(another.open(server.port(), proxy_v2_header("127.0.0.3", 1, "127.0.0.1", 21)), STD_BANNER);
    // A connection of the balancer's own stands for the balancer.
    Proxied local;
    EXPECT_EQ(local.open(server.port(), proxy_v2_local_header()), STD_BANNER);
    EXPECT_TRUE(local.login("bob", "secret"));
}

// The (address, port) a 227 reply names.
std::optional<std::pair<std::string, int>> passive_endpoint(const std::string& reply)
{
    const std::size_t open = reply.find('(');
    unsigned f[6] = {};
    if (reply.rfind("227 ", 0) != 0 || open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6)
        return std::nullopt;
    const std::string address =
        std::to_string(f[0]) + "." + std::to_string(f[1]) + "." + std::to_string(f[2]) + "." + std::to_string(f[3]);
    return std::make_pair(address, static_cast<int>(f[4] * 256 + f[5]));
}

// The port of EPSV's 229 reply, or 0.
int epsv_port(FtpClient& client)
{
    const std::string prefix = "229 Entering Extended Passive Mode (|||";
    const std::string reply = client.command("EPSV");
    const std::size_t end = reply.find("|)\r\n", prefix.size());
    if (reply.rfind(prefix, 0) != 0 || end == std::string::npos || end == prefix.size() ||
        reply.find_first_not_of("0123456789", prefix.size()) != end || end + 4 != reply.size()) {
        ADD_FAILURE() << reply;
        return 0;
    }
    return std::stoi(reply.substr(prefix.size(), end - prefix.size()));
}

TEST(ProxyProtocol, PassiveModeThroughTheBalancer)
{
    // Below the ephemeral ports (32768 up), which other connections take.
    const int low = 20000 + free_port() % 12000;
    Server server(proxied("passive_ports = [" + std::to_string(low) + ", " + std::to_string(low + 4) +
                          "]\npassive_port_offset = -1000\n"));
    ASSERT_TRUE(server.started());
    write_file(server.root_path("a.txt"), "through the balancer");
    Proxied client;
    // The client reached the balancer at 127.0.0.7.
    ASSERT_EQ(client.open(server.port(), proxy_v1_header("127.0.0.2", 40000, "127.0.0.7", 21)), STD_BANNER);
    ASSERT_TRUE(client.login("bob", "secret"));

    // 227 names the balancer's address and the public port, the offset from this instance's own.
    const std::optional<std::pair<std::string, int>> announced = passive_endpoint(client.command("PASV"));
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->first, "127.0.0.7");
    EXPECT_GE(announced->second + 1000, low);
    EXPECT_LE(announced->second + 1000, low + 4);
    // 229 the same way; its listener is the one the next transfer takes.
    int own = epsv_port(client) + 1000;
    EXPECT_GE(own, low);
    EXPECT_LE(own, low + 4);

    // The balancer forwards data connections too, each with its header: one
    // that names another host is refused and logged, the client's is served.
    ASSERT_TRUE(client.connection().send_raw("RETR a.txt\r\n"));
    Connection stranger;
    ASSERT_TRUE(stranger.connect(own, "127.0.0.1", "127.0.0.1"));
    ASSERT_TRUE(stranger.send_raw(proxy_v2_header("127.0.0.5", 3, "127.0.0.7", own - 1000)));
    EXPECT_EQ(client.read_reply(), "150 Opening data connection.\r\n");
    EXPECT_EQ(stranger.read_all(), "");
    EXPECT_TRUE(server.process().wait_out_line("Data connection from 127.0.0.5 to port " + std::to_string(own) +
                                               " refused: not the client's address."));
    Connection data;
    ASSERT_TRUE(data.connect(own, "127.0.0.1", "127.0.0.1"));
    ASSERT_TRUE(data.send_raw(proxy_v1_header("127.0.0.2", 4, "127.0.0.7", own - 1000)));
    EXPECT_EQ(data.read_all(), "through the balancer");
    EXPECT_EQ(client.read_reply(), "226 Transfer complete.\r\n");

    // A data connection from the balancer without a header is refused too.
    own = epsv_port(client) + 1000;
    ASSERT_TRUE(client.connection().send_raw("RETR a.txt\r\n"));
    Connection bare;
    ASSERT_TRUE(bare.connect(own, "127.0.0.1", "127.0.0.1"));
    ASSERT_TRUE(bare.send_raw("hello\r\n"));
    EXPECT_EQ(client.read_reply(), "150 Opening data connection.\r\n");
    EXPECT_TRUE(server.process().wait_out_line("Data connection from 127.0.0.1 to port " + std::to_string(own) +
                                               " refused: no PROXY header."));
    // The client's own connection after it is served.
    Connection ownData;
    ASSERT_TRUE(ownData.connect(own, "127.0.0.1", "127.0.0.1"));
    ASSERT_TRUE(ownData.send_raw(proxy_v2_header("127.0.0.2", 5, "127.0.0.7", own - 1000)));
    EXPECT_EQ(ownData.read_all(), "through the balancer");
    EXPECT_EQ(client.read_reply(), "226 Transfer complete.\r\n");
}

TEST(ProxyProtocol, AnUploadRightBehindItsHeaderKeepsEveryByte)
{
    // Below the ephemeral ports (32768 up), which other connections take.
    const int low = 20000 + free_port() % 12000;
    Server server(proxied("passive_ports = [" + std::to_string(low) + ", " + std::to_string(low + 4) + "]\n"));
    ASSERT_TRUE(server.started());
    Proxied client;
    ASSERT_EQ(client.open(server.port(), proxy_v2_header("127.0.0.2", 40000, "127.0.0.1", 21)), STD_BANNER);
    ASSERT_TRUE(client.login("bob", "secret"));
    const std::optional<std::pair<std::string, int>> announced = passive_endpoint(client.command("PASV"));
    ASSERT_TRUE(announced);
    ASSERT_TRUE(client.connection().send_raw("STOR up.bin\r\n"));
    std::string payload;
    for (int i = 0; i < 100000; ++i)
        payload += static_cast<char>('a' + i % 26);
    Connection data;
    ASSERT_TRUE(data.connect(announced->second, "127.0.0.1", "127.0.0.1"));
    ASSERT_TRUE(data.send_raw(proxy_v1_header("127.0.0.2", 5, "127.0.0.1", announced->second) + payload));
    data.close();
    EXPECT_EQ(client.read_reply(), "150 Opening data connection.\r\n");
    EXPECT_EQ(client.read_reply(), "226 Transfer complete.\r\n");
    EXPECT_EQ(read_file(server.root_path("up.bin")), payload);
}

} // namespace
