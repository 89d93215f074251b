// PORT and the data connection against the real server: which endpoints are
// taken and which leave the old one in place, how the port fields convert,
// the foreign-host check from a second loopback address, a connection that
// cannot be made, and a server stop in the middle of a blocked transfer.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace kt;
using namespace kt::reply;

const std::string CONNECT_BOX = "Windows Socket Error: 'connect' error.\\x0a Application failed";

class DataConnection : public LoggedInTest {
protected:
    void SetUp() override
    {
        LoggedInTest::SetUp();
        if (HasFatalFailure())
            return;
        write_file(server.root_path("only.txt"), "x");
    }
    // LIST over the endpoint the session has now: true when the server
    // connected to listener and finished with 226.
    bool lists_to(DataListener& listener)
    {
        TransferResult result = receive_data(client, listener, "LIST");
        return result.connected && result.data == "fonly.txt\n\r" && result.final == TRANSFER_DONE;
    }
};

// PORT answers, and whether the endpoint moved: each row first points the
// session at a listener of its own, then sends the row's PORT.
struct PortCase {
    const char* name;
    std::string argument; // "" sends PORT alone
    std::string reply;
};

void PrintTo(const PortCase& c, std::ostream* out)
{
    *out << c.name;
}

class PortTable : public DataConnection, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTable, RefusedPortLeavesTheEndpoint)
{
    DataListener before;
    ASSERT_EQ(client.port(before), PORT_OK);
    const PortCase& c = GetParam();
    EXPECT_EQ(client.command(c.argument.empty() ? "PORT" : "PORT " + c.argument), c.reply);
    EXPECT_TRUE(lists_to(before)) << "the endpoint set before is still in place";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, PortTable,
    ::testing::Values(PortCase{"NoArgument", "", PORT_REQUIRED}, PortCase{"OnlySpaces", "   ", PORT_REQUIRED},
                      PortCase{"OtherAddress", "127,0,0,2,4,1", PORT_REQUIRED},
                      PortCase{"AnyAddress", "0,0,0,0,4,1", PORT_REQUIRED},
                      PortCase{"FourFields", "127,0,0,1,4", PORT_REQUIRED},
                      PortCase{"AddressOnly", "127,0,0,1", PORT_REQUIRED},
                      PortCase{"NoCommas", "127.0.0.1:1025", PORT_REQUIRED},
                      PortCase{"Words", "abc", PORT_REQUIRED},
                      PortCase{"AddressFieldTooLarge", "300,0,0,1,4,1", PORT_REQUIRED},
                      PortCase{"AddressFieldWithLetters", "127,0,0,1a,4,1", PORT_REQUIRED},
                      PortCase{"AddressFieldNegative", "127,0,0,-1,4,1", PORT_REQUIRED},
                      PortCase{"EmptyAddressField", "127,,0,1,4,1", PORT_REQUIRED}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DataConnection, PortOfTheClientsAddressIsTakenAndUsed)
{
    DataListener first;
    DataListener second;
    ASSERT_EQ(client.port(first), PORT_OK);
    ASSERT_EQ(client.port(second), PORT_OK);
    EXPECT_TRUE(lists_to(second));
    // The endpoint stays for later transfers.
    EXPECT_TRUE(lists_to(second));
}

// The example: port 4 * 256 + 1 = 1025 on the client's own address.
TEST_F(DataConnection, PortExampleNamesPort1025)
{
    EXPECT_EQ(client.command("PORT 127,0,0,1,4,1"), PORT_OK);
    DataListener listener("127.0.0.1", 1025);
    if (!listener.listening())
        GTEST_SKIP() << "port 1025 is in use";
    EXPECT_TRUE(lists_to(listener));
}

// A listener on a port chosen by fits(port), or none.
std::unique_ptr<DataListener> listener_where(bool (*fits)(int))
{
    for (int port = 20000; port < 65536; ++port) {
        if (!fits(port))
            continue;
        auto listener = std::make_unique<DataListener>("127.0.0.1", port);
        if (listener->listening())
            return listener;
    }
    return nullptr;
}

// The port fields convert as leading decimal integers: what follows the
// digits is ignored, huge values saturate and negative ones wrap, and the
// port keeps the low 16 bits of p1 * 256 + p2.
TEST_F(DataConnection, PortFieldsConvertWithoutOverflow)
{
    DataListener listener;
    const int p1 = listener.port() / 256;
    const int p2 = listener.port() % 256;
    const std::string host = "127,0,0,1,";
    const std::vector<std::string> sameEndpoint = {
        host + std::to_string(p1) + "," + std::to_string(p2),
        host + std::to_string(p1) + "," + std::to_string(p2 + 65536),       // bit 16 and up dropped
        host + std::to_string(p1 + 256) + "," + std::to_string(p2),         // the same through p1
        host + " +" + std::to_string(p1) + ", " + std::to_string(p2) + "x", // spaces, sign, trailing junk
        host + "-99999999999," + std::to_string(listener.port()), // INT_MIN * 256 is 0 mod 2^16
    };
    for (const std::string& argument : sameEndpoint) {
        EXPECT_EQ(client.command("PORT " + argument), PORT_OK) << argument;
        EXPECT_TRUE(lists_to(listener)) << argument;
    }
}

TEST_F(DataConnection, HugePositiveAndNegativeFieldsWrapTo16Bits)
{
    // p2 = 99999999999 saturates to 2^31 - 1 and p2 = -1 stays -1: both are
    // 65535 in the low 16 bits, so the port is p1 * 256 - 1.
    std::unique_ptr<DataListener> listener = listener_where([](int port) { return port % 256 == 255; });
    ASSERT_NE(listener, nullptr);
    const std::string p1 = std::to_string((listener->port() + 1) / 256);
    for (const char* p2 : {"99999999999", "-1", "4294967295"}) {
        const std::string argument = "127,0,0,1," + p1 + "," + p2;
        EXPECT_EQ(client.command("PORT " + argument), PORT_OK) << argument;
        EXPECT_TRUE(lists_to(*listener)) << argument;
    }
}

// A second loopback address plays a foreign host.
TEST_F(DataConnection, OnlyTheClientsOwnAddressIsAccepted)
{
    FtpClient foreign;
    ASSERT_TRUE(foreign.connect(server.port(), "127.0.0.2"));
    ASSERT_TRUE(foreign.login("bob", "secret"));
    DataListener own("127.0.0.2");
    DataListener other("127.0.0.1");
    ASSERT_TRUE(own.listening());
    EXPECT_EQ(foreign.port(other), PORT_REQUIRED);
    EXPECT_EQ(foreign.port(own), PORT_OK);
    EXPECT_EQ(foreign.port(other), PORT_REQUIRED);
    TransferResult result = receive_data(foreign, own, "RETR only.txt");
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.data, "x");
    EXPECT_EQ(result.final, TRANSFER_DONE);
    // And the first client may not name the second's address.
    EXPECT_EQ(client.port(own), PORT_REQUIRED);
}

// Without a PORT the session has address 0, port 0: the connection fails,
// the operator sees the 'connect' box and the client 425 after the 150.
class NoEndpoint : public DataConnection, public ::testing::WithParamInterface<std::string> {};

TEST_P(NoEndpoint, EndsWith425AfterTheConnectBox)
{
    EXPECT_EQ(client.command(GetParam()), OPENING_DATA);
    EXPECT_EQ(client.read_reply(), CANT_OPEN_DATA);
    ASSERT_TRUE(server.process().wait_err_line(CONNECT_BOX).has_value()) << GetParam();
    const std::vector<std::string> errors = errors_after_start(server.process());
    EXPECT_EQ(std::count(errors.begin(), errors.end(), CONNECT_BOX), 1) << GetParam();
    EXPECT_EQ(errors.size(), 1u);
    // The session goes on.
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
}

INSTANTIATE_TEST_SUITE_P(Commands, NoEndpoint, ::testing::Values("LIST", "RETR only.txt", "STOR new.txt"));

TEST_F(DataConnection, AClosedPortEndsWith425)
{
    ASSERT_EQ(client.command("PORT " + closed_port_argument()), PORT_OK);
    EXPECT_EQ(client.command("RETR only.txt"), OPENING_DATA);
    EXPECT_EQ(client.read_reply(), CANT_OPEN_DATA);
}

// A server stop ends transfers that are blocked on their data connection:
// a RETR whose reader never reads, a STOR whose writer never writes.
TEST_F(DataConnection, StopEndsBlockedTransfers)
{
    // Far more than the socket buffers on both sides hold.
    write_file(server.root_path("big.bin"), std::string(64u << 20, 'b'));
    FtpClient other;
    ASSERT_TRUE(other.connect(server.port()));
    ASSERT_TRUE(other.login("bob", "secret"));

    DataListener reader("127.0.0.1", 0, 64 * 1024);
    ASSERT_EQ(client.port(reader), PORT_OK);
    EXPECT_EQ(client.command("RETR big.bin"), OPENING_DATA);
    std::optional<Connection> readerData = reader.accept();
    ASSERT_TRUE(readerData.has_value());

    DataListener writer;
    ASSERT_EQ(other.port(writer), PORT_OK);
    EXPECT_EQ(other.command("STOR upload.bin"), OPENING_DATA);
    std::optional<Connection> writerData = writer.accept();
    ASSERT_TRUE(writerData.has_value());
    // Both transfers are now waiting on their clients.
    EXPECT_EQ(client.connection().read_for(200ms), "");

    EXPECT_EQ(server.stop(), 0);
}

} // namespace
