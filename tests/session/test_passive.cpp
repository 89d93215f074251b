// The standard dialect's data connections over loopback: PASV and EPSV
// transfers, connections from other hosts to a passive port, EPSV ALL, EPRT
// and its bounce check, the passive port range and address, IPv6 clients on
// ::1 and through "::", and max_clients in both dialects.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace kt;

const std::string STANDARD = "profile = \"standard\"\n";
const std::string OPENING = "150 Opening data connection.\r\n";
const std::string DONE = "226 Transfer complete.\r\n";
const std::string CANT_OPEN = "425 Can't open data connection.\r\n";
const std::string NO_PASSIVE_PORT = "425 No passive port is free.\r\n";
const std::string EPRT_OK = "200 EPRT command successful.\r\n";
const std::string EPRT_BAD = "501 Illegal EPRT command.\r\n";
const std::string PORT_BAD = "501 Illegal PORT command.\r\n";
const std::string STD_PORT_OK = "200 PORT command successful.\r\n";
const std::string ONLY_EPSV = "503 Only EPSV may set up data connections after EPSV ALL.\r\n";

// A standard server with more top-level settings lines.
Server::Options standard(const std::string& more = "", const std::string& listenAddress = "127.0.0.1")
{
    Server::Options options;
    options.limits = TEST_LIMITS + STANDARD + more;
    options.listenAddress = listenAddress;
    return options;
}

// size bytes in which no byte sits where a shifted copy would put the same value.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The six numbers of a 227 reply, or nothing when the reply is not one.
std::optional<std::array<int, 6>> passive_fields(const std::string& reply)
{
    std::array<int, 6> f{};
    int end = 0;
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d).\r\n%n", &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5], &end) != 6 ||
        static_cast<std::size_t>(end) != reply.size())
        return std::nullopt;
    return f;
}

// The port a 227 or 229 reply names; 0 when it names none.
int passive_port(const std::string& reply)
{
    if (const std::optional<std::array<int, 6>> f = passive_fields(reply))
        return (*f)[4] * 256 + (*f)[5];
    int port = 0;
    int end = 0;
    if (std::sscanf(reply.c_str(), "229 Entering Extended Passive Mode (|||%d|)\r\n%n", &port, &end) == 1 &&
        static_cast<std::size_t>(end) == reply.size())
        return port;
    return 0;
}

// The address a 227 reply announces, dotted.
std::string passive_host(const std::string& reply)
{
    const std::optional<std::array<int, 6>> f = passive_fields(reply);
    if (!f)
        return "";
    return std::to_string((*f)[0]) + "." + std::to_string((*f)[1]) + "." + std::to_string((*f)[2]) + "." +
           std::to_string((*f)[3]);
}

// A data command over a passive connection that setup (PASV, EPSV) opens:
// the client connects first, as clients do, then sends the command.
TransferResult passive_receive(StdClient& client, const std::string& setup, const std::string& command,
                               const std::string& address = "127.0.0.1")
{
    TransferResult result;
    const int port = passive_port(client.command(setup));
    Connection data;
    if (port == 0 || !data.connect(port, address)) {
        result.preliminary = "(no passive connection)";
        return result;
    }
    result.connected = true;
    result.preliminary = client.command(command);
    if (result.preliminary.rfind("150 ", 0) != 0)
        return result;
    result.data = data.read_all();
    result.final = client.read_reply();
    return result;
}

TransferResult passive_send(StdClient& client, const std::string& setup, const std::string& command,
                            const std::string& upload, const std::string& address = "127.0.0.1")
{
    TransferResult result;
    const int port = passive_port(client.command(setup));
    Connection data;
    if (port == 0 || !data.connect(port, address)) {
        result.preliminary = "(no passive connection)";
        return result;
    }
    result.connected = true;
    result.preliminary = client.command(command);
    if (result.preliminary.rfind("150 ", 0) != 0)
        return result;
    (void)data.send_raw(upload);
    data.close();
    result.final = client.read_reply();
    return result;
}

// True when the server still listens on the port. Not by connecting: once
// the server has closed it, another test's server may listen there, and a
// probe would be taken for that server's data connection.
bool accepting(Server& server, int port)
{
    return process_listens_on(server.process().pid(), port);
}

class StandardPassive : public ::testing::Test {
protected:
    explicit StandardPassive(Server::Options options = standard()) : server(std::move(options)) {}
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
    }
    Server server;
    StdClient client;
};

TEST_F(StandardPassive, TransfersAreByteExactThroughPasvAndEpsv)
{
    constexpr std::size_t MIB = 1u << 20;
    const std::size_t sizes[] = {0, MIB - 1, MIB, MIB + 1};
    for (const char* setup : {"PASV", "EPSV"}) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(setup) + " " + std::to_string(size));
            const std::string content = pattern(size);
            write_file(server.root_path("down.bin"), content);
            const TransferResult down = passive_receive(client, setup, "RETR down.bin");
            EXPECT_EQ(down.preliminary, OPENING);
            EXPECT_EQ(down.data.size(), size);
            EXPECT_TRUE(down.data == content);
            EXPECT_EQ(down.final, DONE);

            const TransferResult up = passive_send(client, setup, "STOR up.bin", content);
            EXPECT_EQ(up.preliminary, OPENING);
            EXPECT_EQ(up.final, DONE);
            EXPECT_TRUE(read_file(server.root_path("up.bin")) == content);
        }
    }
    // A listing takes the same path.
    const TransferResult listing = passive_receive(client, "EPSV", "LIST");
    EXPECT_EQ(listing.final, DONE);
    EXPECT_NE(listing.data.find("down.bin"), std::string::npos) << printable(listing.data);
}

TEST_F(StandardPassive, PasvAnnouncesTheControlConnectionsLocalAddress)
{
    const std::string reply = client.command("PASV");
    const int port = passive_port(reply);
    EXPECT_GE(port, 1024);
    EXPECT_EQ(reply, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                         std::to_string(port % 256) + ").\r\n");
    const std::string extended = client.command("EPSV");
    EXPECT_EQ(extended, "229 Entering Extended Passive Mode (|||" + std::to_string(passive_port(extended)) + "|)\r\n");
}

// A stranger on 127.0.0.2 that reaches the passive port first is accepted,
// closed and not counted: the client's own connection still carries the
// data, in both directions, and the operator sees a line for each.
TEST_F(StandardPassive, AConnectionFromAnotherHostIsClosedAndTheWaitGoesOn)
{
    const std::string content = pattern(300000);
    write_file(server.root_path("secret.bin"), content);
    for (const char* setup : {"PASV", "EPSV"}) {
        SCOPED_TRACE(setup);
        // A stranger trying to read the download.
        int port = passive_port(client.command(setup));
        ASSERT_NE(port, 0);
        Connection stranger;
        ASSERT_TRUE(stranger.connect(port, "127.0.0.1", "127.0.0.2"));
        EXPECT_EQ(client.command("RETR secret.bin"), OPENING);
        EXPECT_TRUE(stranger.closed_by_peer()) << "the stranger got data";
        EXPECT_TRUE(server.process().wait_out_line("Data connection from 127.0.0.2 to port " + std::to_string(port) +
                                                   " refused: not the client's address."));
        Connection data;
        ASSERT_TRUE(data.connect(port));
        EXPECT_TRUE(data.read_all() == content);
        EXPECT_EQ(client.read_reply(), DONE);

        // A stranger trying to write the upload first.
        port = passive_port(client.command(setup));
        ASSERT_NE(port, 0);
        Connection writer;
        ASSERT_TRUE(writer.connect(port, "127.0.0.1", "127.0.0.2"));
        ASSERT_TRUE(writer.send_raw("forged contents"));
        EXPECT_EQ(client.command("STOR upload.bin"), OPENING);
        EXPECT_TRUE(writer.closed_by_peer());
        Connection own;
        ASSERT_TRUE(own.connect(port));
        ASSERT_TRUE(own.send_raw("real contents"));
        own.close();
        EXPECT_EQ(client.read_reply(), DONE);
        EXPECT_EQ(read_file(server.root_path("upload.bin")), "real contents");
    }
}

TEST_F(StandardPassive, ThePassiveListenerServesOneTransferAndIsReplacedByTheNext)
{
    write_file(server.root_path("a.txt"), "alpha");
    // A second PASV replaces the first listener.
    const int first = passive_port(client.command("PASV"));
    const int second = passive_port(client.command("EPSV"));
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    if (first != second) {
        EXPECT_FALSE(accepting(server, first)) << "the replaced listener still accepts";
    }
    EXPECT_TRUE(accepting(server, second));
    Connection data;
    ASSERT_TRUE(data.connect(second));
    EXPECT_EQ(client.command("RETR a.txt"), OPENING);
    EXPECT_EQ(data.read_all(), "alpha");
    EXPECT_EQ(client.read_reply(), DONE);
    // Used once: closed, and the next transfer has no data connection.
    EXPECT_FALSE(accepting(server, second));
    EXPECT_EQ(client.command("RETR a.txt"), OPENING);
    EXPECT_EQ(client.read_reply(), CANT_OPEN);
}

// PORT drops a pending passive listener, PASV an active endpoint.
TEST_F(StandardPassive, PortAndPasvReplaceEachOther)
{
    write_file(server.root_path("a.txt"), "alpha");
    const int passive = passive_port(client.command("PASV"));
    ASSERT_NE(passive, 0);
    DataListener active;
    ASSERT_EQ(client.port(active), STD_PORT_OK);
    EXPECT_FALSE(accepting(server, passive));
    const TransferResult overActive = receive_data(client, active, "RETR a.txt");
    EXPECT_TRUE(overActive.connected);
    EXPECT_EQ(overActive.data, "alpha");
    EXPECT_EQ(overActive.final, DONE);

    ASSERT_EQ(client.port(active), STD_PORT_OK);
    const TransferResult overPassive = passive_receive(client, "PASV", "RETR a.txt");
    EXPECT_EQ(overPassive.data, "alpha");
    EXPECT_EQ(overPassive.final, DONE);
    EXPECT_FALSE(active.accept(300ms).has_value()) << "the server connected to the dropped PORT endpoint";
}

TEST_F(StandardPassive, EpsvAllLeavesOnlyEpsv)
{
    write_file(server.root_path("a.txt"), "alpha");
    DataListener listener;
    EXPECT_EQ(client.command("EPSV ALL"), "200 EPSV ALL ok.\r\n");
    EXPECT_EQ(client.port(listener), ONLY_EPSV);
    EXPECT_EQ(client.command("EPRT " + listener.eprt_argument()), ONLY_EPSV);
    EXPECT_EQ(client.command("PASV"), ONLY_EPSV);
    const TransferResult result = passive_receive(client, "EPSV", "RETR a.txt");
    EXPECT_EQ(result.data, "alpha");
    EXPECT_EQ(result.final, DONE);
    EXPECT_FALSE(listener.accept(100ms).has_value());
}

TEST_F(StandardPassive, EpsvNamesOnlyTheControlConnectionsProtocol)
{
    EXPECT_NE(passive_port(client.command("EPSV 1")), 0);
    EXPECT_EQ(client.command("EPSV 2"), "522 Network protocol not supported, use (1)\r\n");
    EXPECT_EQ(client.command("EPSV 7"), "522 Network protocol not supported, use (1)\r\n");
}

TEST_F(StandardPassive, EprtIsAcceptedForTheClientsOwnAddress)
{
    write_file(server.root_path("a.txt"), "alpha");
    DataListener listener;
    ASSERT_EQ(client.command("EPRT " + listener.eprt_argument()), EPRT_OK);
    TransferResult result = receive_data(client, listener, "RETR a.txt");
    EXPECT_EQ(result.data, "alpha");
    EXPECT_EQ(result.final, DONE);
    // Any printable delimiter stands for "|".
    ASSERT_EQ(client.command("EPRT !1!127.0.0.1!" + std::to_string(listener.port()) + "!"), EPRT_OK);
    result = receive_data(client, listener, "LIST");
    EXPECT_EQ(result.final, DONE);
    EXPECT_NE(result.data.find("a.txt"), std::string::npos);
}

// Refused EPRT arguments leave the endpoint of the last accepted one.
TEST_F(StandardPassive, EprtRefusesBouncesAndMalformedArguments)
{
    write_file(server.root_path("a.txt"), "alpha");
    DataListener listener;
    ASSERT_EQ(client.command("EPRT " + listener.eprt_argument()), EPRT_OK);
    const std::string port = std::to_string(listener.port());
    const std::pair<std::string, std::string> cases[] = {
        {"|1|127.0.0.2|" + port + "|", EPRT_BAD},                                  // another host
        {"|2|::1|" + port + "|", EPRT_BAD},                                        // another host, IPv6
        {"|1|127.0.0.1|1023|", EPRT_BAD},                                          // a service port
        {"|1|127.0.0.1|21|", EPRT_BAD},
        {"|1|127.0.0.1|" + std::to_string(server.port()) + "|", EPRT_BAD},         // the server itself
        {"|3|127.0.0.1|" + port + "|", "522 Network protocol not supported, use (1,2)\r\n"},
        {"", EPRT_BAD},
        {"|1|127.0.0.1|", EPRT_BAD},
        {"|1|127.0.0.1|" + port, EPRT_BAD},
        {"|1|127.0.0.1|70000|", EPRT_BAD},
        {"|1|127.0.0.1|-5000|", EPRT_BAD},
        {"|1|::1|" + port + "|", EPRT_BAD},                                        // an IPv6 address as IPv4
        {"|2|127.0.0.1|" + port + "|", EPRT_BAD},                                  // and the other way round
        {"|1|300.0.0.1|" + port + "|", EPRT_BAD},
        {"|x|127.0.0.1|" + port + "|", EPRT_BAD},
        {"|1|127.0.0.1|" + port + "|junk", EPRT_BAD},
        {" 1 127.0.0.1 " + port + " ", EPRT_BAD},
    };
    for (const auto& [argument, reply] : cases)
        EXPECT_EQ(client.command("EPRT " + argument), reply) << argument;
    const TransferResult result = receive_data(client, listener, "RETR a.txt");
    EXPECT_EQ(result.data, "alpha");
    EXPECT_EQ(result.final, DONE);
}

// The unspecified address names no host of its own: in EPRT (either
// protocol) and in the standard dialect's PORT it stands for the client's
// address, as lftp sends it in active mode over IPv6 ("|2|::|port|"). The
// bounce rule holds for the address it stands for.
TEST_F(StandardPassive, TheUnspecifiedAddressStandsForTheClients)
{
    write_file(server.root_path("a.txt"), "alpha");
    DataListener listener;
    const std::string port = std::to_string(listener.port());
    const std::string portArgument =
        "0,0,0,0," + std::to_string(listener.port() / 256) + "," + std::to_string(listener.port() % 256);
    for (const std::string& command : {"EPRT |1|0.0.0.0|" + port + "|", "PORT " + portArgument}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(client.command(command), command[0] == 'E' ? EPRT_OK : STD_PORT_OK);
        const TransferResult result = receive_data(client, listener, "RETR a.txt");
        EXPECT_TRUE(result.connected);
        EXPECT_EQ(result.data, "alpha");
        EXPECT_EQ(result.final, DONE);
    }
    EXPECT_EQ(client.command("EPRT |1|0.0.0.0|1023|"), EPRT_BAD);
    EXPECT_EQ(client.command("PORT 0,0,0,0,3,255"), PORT_BAD);
    EXPECT_EQ(client.command("EPRT |1|0.0.0.0|" + std::to_string(server.port()) + "|"), EPRT_BAD);
    // "::" names no IPv4 host: not this client's.
    EXPECT_EQ(client.command("EPRT |2|::|" + port + "|"), EPRT_BAD);
}

// PORT takes six decimal numbers of 0 to 255 and nothing else: a number out
// of range is refused, never brought into range. A refused PORT leaves the
// endpoint of the last accepted one.
TEST_F(StandardPassive, PortTakesSixNumbersOfOneByteEach)
{
    write_file(server.root_path("a.txt"), "alpha");
    DataListener listener;
    const std::string p1 = std::to_string(listener.port() / 256);
    const std::string p2 = std::to_string(listener.port() % 256);
    const std::string host = "127,0,0,1,";
    const std::string refused[] = {
        host + "300,1",
        host + std::to_string(listener.port() / 256 + 256) + "," + p2, // the listener's port modulo 2^16
        host + p1 + "," + std::to_string(listener.port() % 256 + 256),
        host + p1 + ",-1",
        host + "-" + p1 + "," + p2,
        host + "+" + p1 + "," + p2,
        host + p1 + "," + p2 + "x",
        host + " " + p1 + "," + p2,
        host + p1 + " ," + p2,
        host + p1 + "," + p2 + ",7",
        host + p1,
        host + "," + p2,
        "127,0,0,256," + p1 + "," + p2,
        "127,0,0,1.0," + p1 + "," + p2,
        "",
    };
    for (const std::string& argument : refused) {
        ASSERT_EQ(client.command("PORT " + listener.port_argument()), STD_PORT_OK);
        EXPECT_EQ(client.command("PORT " + argument), PORT_BAD) << argument;
    }
    const TransferResult result = receive_data(client, listener, "RETR a.txt");
    EXPECT_EQ(result.data, "alpha");
    EXPECT_EQ(result.final, DONE);
    // Leading zeros and spaces after the last number are still the numbers.
    char padded[64];
    std::snprintf(padded, sizeof padded, "127,000,000,001,%03d,%03d  ", listener.port() / 256, listener.port() % 256);
    ASSERT_EQ(client.command(std::string("PORT ") + padded), STD_PORT_OK) << padded;
    EXPECT_EQ(receive_data(client, listener, "RETR a.txt").data, "alpha");
}

// In the standard dialect a failed data connection is a log line, never a box.
TEST_F(StandardPassive, FailedDataConnectionsAreLoggedWithoutABox)
{
    const std::string closed = closed_port_argument();
    ASSERT_EQ(client.command("PORT " + closed), STD_PORT_OK);
    EXPECT_EQ(client.command("LIST"), OPENING);
    EXPECT_EQ(client.read_reply(), CANT_OPEN);
    int h[4] = {};
    int p[2] = {};
    ASSERT_EQ(std::sscanf(closed.c_str(), "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]), 6);
    const int port = p[0] * 256 + p[1];
    EXPECT_TRUE(server.process().wait_out_line("Data connection to 127.0.0.1 port " + std::to_string(port) +
                                               " failed: refused or unreachable."));
    for (const std::string& line : server.process().err_lines())
        EXPECT_EQ(line.find("Windows Socket Error"), std::string::npos) << line;
}

// A server stop ends a transfer that waits for its passive connection.
TEST_F(StandardPassive, StopEndsAPassiveWait)
{
    write_file(server.root_path("a.txt"), "alpha");
    ASSERT_NE(passive_port(client.command("PASV")), 0);
    EXPECT_EQ(client.command("RETR a.txt"), OPENING);
    EXPECT_EQ(client.connection().read_for(200ms), "");
    EXPECT_EQ(server.stop(), 0);
}

class ShortDataTimeout : public StandardPassive {
protected:
    ShortDataTimeout() : StandardPassive(standard("data_timeout = 1\n")) {}
};

// The wait for the client's passive connection is bounded by data_timeout,
// and a stranger's connection does not end it.
TEST_F(ShortDataTimeout, APassiveWaitEndsWith425)
{
    write_file(server.root_path("a.txt"), "alpha");
    const int port = passive_port(client.command("EPSV"));
    ASSERT_NE(port, 0);
    ASSERT_TRUE(accepting(server, port));
    Connection stranger;
    ASSERT_TRUE(stranger.connect(port, "127.0.0.1", "127.0.0.2"));
    EXPECT_EQ(client.command("RETR a.txt"), OPENING);
    EXPECT_EQ(client.read_reply(), CANT_OPEN);
    EXPECT_TRUE(stranger.closed_by_peer());
    EXPECT_TRUE(server.process().wait_out_line("Data connection on port " + std::to_string(port) +
                                               " failed: no connection from the client within data_timeout."));
    EXPECT_FALSE(accepting(server, port));
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
}

// The first of count ports in a row that were free a moment ago, taken
// below the kernel's ephemeral range (32768 up), where the connections of
// tests running meanwhile hold ports; 0 when none were found.
int free_port_range_start(int count)
{
    std::random_device seed;
    std::uniform_int_distribution<int> pick(20000, 32000 - count);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int base = pick(seed);
        bool free = true;
        for (int port = base; port < base + count && free; ++port) {
            DataListener probe("127.0.0.1", port);
            free = probe.listening();
        }
        if (free)
            return base;
    }
    return 0;
}

TEST(PassiveSettings, PassivePortsAreTakenFromTheRange)
{
    const int base = free_port_range_start(3);
    ASSERT_NE(base, 0);
    Server server(standard("passive_ports = [" + std::to_string(base) + ", " + std::to_string(base + 2) + "]\n"));
    ASSERT_TRUE(server.started());
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    write_file(server.root_path("a.txt"), "alpha");
    std::set<int> seen;
    for (int i = 0; i < 9; ++i) {
        const int port = passive_port(client.command(i % 2 == 0 ? "PASV" : "EPSV"));
        EXPECT_GE(port, base);
        EXPECT_LE(port, base + 2);
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 1u) << "one port of three served every PASV";
    const TransferResult result = passive_receive(client, "PASV", "RETR a.txt");
    EXPECT_EQ(result.data, "alpha");
}

// With one port in the range, whoever holds it leaves none for a second
// listener: 425, until it is free again.
TEST(PassiveSettings, ARangeWithNoFreePortIsAnswered425)
{
    const int port = free_port_range_start(1);
    ASSERT_NE(port, 0);
    const std::string range = "passive_ports = [" + std::to_string(port) + ", " + std::to_string(port) + "]\n";
    Server server(standard(range));
    ASSERT_TRUE(server.started());
    StdClient first;
    StdClient second;
    ASSERT_TRUE(first.connect(server.port()));
    ASSERT_TRUE(first.login("bob", "secret"));
    ASSERT_TRUE(second.connect(server.port()));
    ASSERT_TRUE(second.login("bob", "secret"));
    write_file(server.root_path("a.txt"), "alpha");

    {
        DataListener squatter("127.0.0.1", port);
        ASSERT_TRUE(squatter.listening());
        EXPECT_EQ(first.command("PASV"), NO_PASSIVE_PORT);
        EXPECT_EQ(first.command("EPSV"), NO_PASSIVE_PORT);
    }
    EXPECT_EQ(passive_port(first.command("PASV")), port);
    EXPECT_EQ(second.command("EPSV"), NO_PASSIVE_PORT);
    Connection data;
    ASSERT_TRUE(data.connect(port));
    EXPECT_EQ(first.command("RETR a.txt"), OPENING);
    EXPECT_EQ(data.read_all(), "alpha");
    EXPECT_EQ(first.read_reply(), DONE);
    // The first session's listener is gone with its transfer.
    const TransferResult result = passive_receive(second, "EPSV", "RETR a.txt");
    EXPECT_EQ(result.data, "alpha");
    EXPECT_EQ(result.final, DONE);
}

TEST(PassiveSettings, PassiveAddressIsAnnouncedIn227)
{
    Server server(standard("passive_address = \"203.0.113.7\"\n"));
    ASSERT_TRUE(server.started());
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    write_file(server.root_path("a.txt"), "alpha");
    const std::string reply = client.command("PASV");
    EXPECT_EQ(passive_host(reply), "203.0.113.7") << printable(reply);
    // The listener itself is on the address the client reached.
    const int port = passive_port(reply);
    Connection data;
    ASSERT_TRUE(data.connect(port));
    EXPECT_EQ(client.command("RETR a.txt"), OPENING);
    EXPECT_EQ(data.read_all(), "alpha");
    EXPECT_EQ(client.read_reply(), DONE);
}

// An IPv6 client on ::1, beside IPv4 clients on 127.0.0.1 of the same server.
TEST(PassiveIpv6, AClientOnLoopbackSixUsesEprtAndEpsv)
{
    Server server(standard("", "[\"127.0.0.1\", \"::1\"]"));
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(server.process().wait_err_line("kavlune-ftpd: listening on 127.0.0.1 and ::1 port " +
                                               std::to_string(server.port()) + ", standard dialect"));
    const std::string content = pattern((1u << 20) + 1);
    write_file(server.root_path("big.bin"), content);
    StdClient client;
    ASSERT_TRUE(client.connect_to("::1", server.port()));
    EXPECT_EQ(client.connection().local_address(), "::1");
    ASSERT_TRUE(client.login("bob", "secret"));

    TransferResult result = passive_receive(client, "EPSV", "RETR big.bin", "::1");
    EXPECT_EQ(result.preliminary, OPENING);
    EXPECT_TRUE(result.data == content);
    EXPECT_EQ(result.final, DONE);
    result = passive_send(client, "EPSV 2", "STOR up6.bin", "over six", "::1");
    EXPECT_EQ(result.final, DONE);
    EXPECT_EQ(read_file(server.root_path("up6.bin")), "over six");

    DataListener listener("::1");
    ASSERT_TRUE(listener.listening());
    ASSERT_EQ(client.command("EPRT " + listener.eprt_argument()), EPRT_OK);
    result = receive_data(client, listener, "RETR big.bin");
    EXPECT_TRUE(result.connected);
    EXPECT_TRUE(result.data == content);
    EXPECT_EQ(result.final, DONE);

    // What names IPv4 cannot serve this client.
    EXPECT_EQ(client.command("PASV"), "522 PASV is for IPv4 connections only, use EPSV.\r\n");
    EXPECT_EQ(client.command("EPSV 1"), "522 Network protocol not supported, use (2)\r\n");
    DataListener v4;
    EXPECT_EQ(client.port(v4), PORT_BAD);
    EXPECT_EQ(client.command("EPRT " + v4.eprt_argument()), EPRT_BAD);
    EXPECT_EQ(client.command("EPRT |2|::1|1023|"), EPRT_BAD);
    // "::" stands for the client's own address (lftp's active mode over
    // IPv6); 0.0.0.0 names no IPv6 host.
    EXPECT_EQ(client.command("EPRT |2|::|1023|"), EPRT_BAD);
    EXPECT_EQ(client.command("EPRT |1|0.0.0.0|" + std::to_string(listener.port()) + "|"), EPRT_BAD);
    EXPECT_EQ(client.command("PORT 0,0,0,0," + std::to_string(listener.port() / 256) + "," +
                             std::to_string(listener.port() % 256)),
              PORT_BAD);
    ASSERT_EQ(client.command("EPRT |2|::|" + std::to_string(listener.port()) + "|"), EPRT_OK);
    result = receive_data(client, listener, "RETR big.bin");
    EXPECT_TRUE(result.connected);
    EXPECT_TRUE(result.data == content);
    EXPECT_EQ(result.final, DONE);
    EXPECT_NE(client.command("STAT").find("Connected from ::1\r\n"), std::string::npos);

    StdClient four;
    ASSERT_TRUE(four.connect(server.port()));
    ASSERT_TRUE(four.login("bob", "secret"));
    result = passive_receive(four, "PASV", "RETR big.bin");
    EXPECT_TRUE(result.data == content);
    EXPECT_EQ(result.final, DONE);
}

// "::" takes IPv4 clients as IPv4-mapped addresses, which count as the IPv4
// address they map: PASV, PORT and the stranger check work as on 127.0.0.1.
// Beside an IPv4 listener of its own, "::" takes IPv6 clients only.
TEST(PassiveIpv6, EveryAddressServesBothFamilies)
{
    for (const char* listen : {"::", "[\"0.0.0.0\", \"::\"]"}) {
        SCOPED_TRACE(listen);
        Server server(standard("", listen));
        ASSERT_TRUE(server.started());
        write_file(server.root_path("a.txt"), "alpha");
        StdClient four;
        ASSERT_TRUE(four.connect(server.port()));
        ASSERT_TRUE(four.login("bob", "secret"));
        const std::string reply = four.command("PASV");
        EXPECT_EQ(passive_host(reply), "127.0.0.1") << printable(reply);
        const int port = passive_port(reply);
        Connection stranger;
        ASSERT_TRUE(stranger.connect(port, "127.0.0.1", "127.0.0.2"));
        Connection data;
        ASSERT_TRUE(data.connect(port));
        EXPECT_EQ(four.command("RETR a.txt"), OPENING);
        EXPECT_TRUE(stranger.closed_by_peer());
        EXPECT_EQ(data.read_all(), "alpha");
        EXPECT_EQ(four.read_reply(), DONE);
        DataListener active;
        EXPECT_EQ(four.port(active), STD_PORT_OK);
        EXPECT_EQ(receive_data(four, active, "RETR a.txt").data, "alpha");

        StdClient six;
        ASSERT_TRUE(six.connect_to("::1", server.port()));
        ASSERT_TRUE(six.login("bob", "secret"));
        const TransferResult result = passive_receive(six, "EPSV", "RETR a.txt", "::1");
        EXPECT_EQ(result.data, "alpha");
        EXPECT_EQ(result.final, DONE);
    }
}

// The client beyond max_clients: the dialect's refusal and a close, and the
// configured maximum in the log.
TEST(MaxClients, TheClientBeyondTheMaximumIsRefusedInEachDialect)
{
    struct Case {
        const char* name;
        std::string limits;
        std::string refusal;
    };
    const Case cases[] = {
        {"standard", TEST_LIMITS + STANDARD + "max_clients = 2\n", "421 Too many users, try again later.\r\n"},
        {"classic", TEST_LIMITS + "max_clients = 2\n", reply::TOO_MANY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server::Options options;
        options.limits = c.limits;
        Server server(options);
        ASSERT_TRUE(server.started());
        Connection first;
        Connection second;
        ASSERT_TRUE(first.connect(server.port()));
        EXPECT_TRUE(server.process().wait_out_line("Users Number = 1: Max = 2"));
        ASSERT_TRUE(second.connect(server.port()));
        EXPECT_TRUE(server.process().wait_out_line("Users Number = 2: Max = 2"));
        Connection third;
        ASSERT_TRUE(third.connect(server.port()));
        EXPECT_EQ(third.read_all(), c.refusal);
        EXPECT_TRUE(third.closed_by_peer());
        // The operator sees whom.
        EXPECT_TRUE(server.process().wait_out_line("Refused 127.0.0.1: too many users (2 of 2)"));
        // A freed slot serves the next client, once the session has ended
        // (its count is lowered just after its disconnection line).
        first.close();
        const std::optional<std::size_t> gone = server.process().wait_out(
            [](const std::string& line) { return line.find("disconnected.") != std::string::npos; });
        ASSERT_TRUE(gone.has_value());
        const std::string end = c.name == std::string("standard") ? "\r\n" : "\n\r";
        std::string banner;
        Connection fourth;
        for (int attempt = 0; attempt < 50 && banner.rfind("220 ", 0) != 0; ++attempt) {
            ASSERT_TRUE(fourth.connect(server.port()));
            banner = fourth.read_until(end);
            if (banner.rfind("220 ", 0) != 0)
                std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(banner.substr(0, 4), "220 ") << printable(banner);
        EXPECT_TRUE(server.process().wait_out_line("Users Number = 2: Max = 2", DEFAULT_TIMEOUT, *gone));
    }
}

// Unless max_clients says otherwise the standard dialect serves 50 at once
// (its clients open several sessions each) and the classic one five.
TEST(MaxClients, EachDialectHasItsOwnDefault)
{
    struct Case {
        const char* name;
        std::string limits;
        int maximum;
        std::string banner;
        std::string refusal;
    };
    const Case cases[] = {
        {"standard", TEST_LIMITS + STANDARD, 50, "220 Kavlune Ftp-Server ready.\r\n",
         "421 Too many users, try again later.\r\n"},
        {"classic", TEST_LIMITS, 5, reply::BANNER, reply::TOO_MANY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server::Options options;
        options.limits = c.limits;
        Server server(options);
        ASSERT_TRUE(server.started());
        const std::string end = c.banner.substr(c.banner.size() - 2);
        std::vector<Connection> served(static_cast<std::size_t>(c.maximum));
        for (Connection& client : served) {
            ASSERT_TRUE(client.connect(server.port()));
            ASSERT_EQ(client.read_until(end), c.banner);
        }
        const std::string max = std::to_string(c.maximum);
        EXPECT_TRUE(server.process().wait_out_line("Users Number = " + max + ": Max = " + max));
        Connection beyond;
        ASSERT_TRUE(beyond.connect(server.port()));
        EXPECT_EQ(beyond.read_all(), c.refusal);
    }
}

// Eight sessions at once, each with a download of its own running at the
// same time; the ninth client is refused.
TEST(MaxClients, EightSessionsAreServedAtOnce)
{
    Server server(standard("max_clients = 8\n"));
    ASSERT_TRUE(server.started());
    const std::string content = pattern(1u << 20);
    write_file(server.root_path("big.bin"), content);
    std::vector<StdClient> clients(8);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i].connect(server.port())) << i;
        ASSERT_TRUE(clients[i].login("bob", "secret")) << i;
    }
    EXPECT_TRUE(server.process().wait_out_line("Users Number = 8: Max = 8"));
    Connection ninth;
    ASSERT_TRUE(ninth.connect(server.port()));
    EXPECT_EQ(ninth.read_all(), "421 Too many users, try again later.\r\n");

    std::atomic<int> exact{0};
    std::vector<std::thread> threads;
    for (StdClient& client : clients) {
        threads.emplace_back([&client, &content, &exact] {
            const TransferResult result = passive_receive(client, "EPSV", "RETR big.bin");
            if (result.data == content && result.final == DONE)
                ++exact;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(exact.load(), 8);
    for (StdClient& client : clients)
        EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
}

} // namespace
