// RETR by each send_method ("auto", "sendfile", "copy") in both dialects:
// the bytes arrive unchanged across the boundaries of the send unit and of
// the copy block, and a download that is cut (by the client, by a stall, by
// a file that shrinks, by ABOR) ends with the same replies whatever the
// method.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kt;

// The copy method's block and the send unit, as the server uses them.
constexpr std::size_t BLOCK = 128u * 1024u;
constexpr std::size_t UNIT = 1u << 20;

// Bytes that differ from block to block, so that a block sent twice, out of
// order or from a stale buffer shows.
std::string pattern(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFFu);
    return bytes;
}

// The replies that tell how a transfer ended, in one dialect.
struct Endings {
    std::string done;
    std::string aborted;
    std::string localError;
};
const Endings CLASSIC_ENDINGS{reply::TRANSFER_DONE, reply::TRANSFER_ABORTED, reply::LOCAL_ERROR};
const Endings STANDARD_ENDINGS{"226 Transfer complete.\r\n", "426 Connection closed; transfer aborted.\r\n",
                               "451 Local error in processing.\r\n"};

struct SendCase {
    const char* name;
    const char* method;
    bool standard;
    friend void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }
};

class SendMethods : public ::testing::TestWithParam<SendCase> {
protected:
    // The server with the case's method and dialect and the extra lines, and
    // bob logged in.
    void start(const std::string& extra = "")
    {
        Server::Options options;
        options.limits = TEST_LIMITS + extra + "send_method = \"" + GetParam().method + "\"\n" +
                         (GetParam().standard ? "profile = \"standard\"\n" : "");
        server = std::make_unique<Server>(options);
        ASSERT_TRUE(server->started());
        client = GetParam().standard ? std::make_unique<StdClient>() : std::make_unique<FtpClient>();
        ASSERT_TRUE(client->connect(server->port()));
        ASSERT_TRUE(client->login("bob", "secret"));
    }
    [[nodiscard]] const Endings& endings() const { return GetParam().standard ? STANDARD_ENDINGS : CLASSIC_ENDINGS; }
    // RETR of name on a data connection of the listener, accepted.
    std::optional<Connection> begin_retr(DataListener& listener, const std::string& name)
    {
        EXPECT_EQ(client->port(listener).substr(0, 4), "200 ");
        EXPECT_EQ(client->command("RETR " + name).substr(0, 4), "150 ");
        return listener.accept();
    }
    std::unique_ptr<Server> server;
    std::unique_ptr<FtpClient> client;
};

TEST_P(SendMethods, RetrArrivesByteForByte)
{
    start();
    // Nothing; and more than three units, ending inside a copy block.
    const std::size_t sizes[] = {0, 3 * UNIT + 5 * BLOCK + 12345};
    for (std::size_t size : sizes) {
        const std::string content = pattern(size, static_cast<unsigned>(size % 1000) + 1);
        write_file(server->root_path("f.bin"), content);
        DataListener listener;
        TransferResult result = receive_transfer(*client, listener, "RETR f.bin");
        EXPECT_TRUE(result.connected) << size;
        EXPECT_EQ(result.data.size(), size);
        EXPECT_TRUE(result.data == content) << size;
        EXPECT_EQ(result.final, endings().done) << size;
    }
}

TEST_P(SendMethods, AReaderClosingMidTransferGets426)
{
    start();
    write_file(server->root_path("big.bin"), pattern(16u << 20, 5));
    DataListener listener("127.0.0.1", 0, 64 * 1024);
    std::optional<Connection> data = begin_retr(listener, "big.bin");
    ASSERT_TRUE(data.has_value());
    char piece[64 * 1024];
    EXPECT_GT(::recv(data->fd(), piece, sizeof piece, 0), 0);
    data->reset();
    EXPECT_EQ(client->read_reply(10000ms), endings().aborted);
    // The session goes on and the next download is whole.
    const std::string small = pattern(BLOCK + 1, 6);
    write_file(server->root_path("small.bin"), small);
    DataListener again;
    TransferResult next = receive_transfer(*client, again, "RETR small.bin");
    EXPECT_TRUE(next.data == small);
    EXPECT_EQ(next.final, endings().done);
}

TEST_P(SendMethods, AReaderThatTakesNothingForDataTimeoutGets426)
{
    start("data_timeout = 1\n");
    write_file(server->root_path("big.bin"), std::string(32u << 20, 'b'));
    DataListener listener("127.0.0.1", 0, 4096);
    std::optional<Connection> data = begin_retr(listener, "big.bin");
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(client->read_reply(10000ms), endings().aborted);
}

// The file is cut inside a unit and off a block boundary while it is being
// sent: exactly what is left of it arrives, and 451 says the copy is short.
TEST_P(SendMethods, AFileThatShrinksEndsWith451)
{
    start();
    const std::size_t kept = (16u << 20) + 3 * BLOCK + 777;
    const std::string content = pattern(32u << 20, 7);
    write_file(server->root_path("shrinks.bin"), content);
    DataListener listener("127.0.0.1", 0, 64 * 1024);
    std::optional<Connection> data = begin_retr(listener, "shrinks.bin");
    ASSERT_TRUE(data.has_value());
    // The server is at most its send buffer and one unit ahead of this first
    // megabyte, far short of what stays.
    std::string received;
    char piece[64 * 1024];
    while (received.size() < UNIT) {
        const ssize_t n = ::recv(data->fd(), piece, sizeof piece, 0);
        ASSERT_GT(n, 0);
        received.append(piece, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(::truncate(server->root_path("shrinks.bin").c_str(), static_cast<off_t>(kept)), 0);
    received += data->read_all(30000ms);
    EXPECT_EQ(received.size(), kept);
    EXPECT_TRUE(received == content.substr(0, kept));
    EXPECT_EQ(client->read_reply(10000ms), endings().localError);
}

INSTANTIATE_TEST_SUITE_P(Table, SendMethods,
                         ::testing::Values(SendCase{"ClassicAuto", "auto", false},
                                           SendCase{"ClassicSendfile", "sendfile", false},
                                           SendCase{"ClassicCopy", "copy", false},
                                           SendCase{"StandardAuto", "auto", true},
                                           SendCase{"StandardSendfile", "sendfile", true},
                                           SendCase{"StandardCopy", "copy", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What only the standard dialect has: REST, and ABOR read during a download.
class StandardSendMethods : public SendMethods {};

TEST_P(StandardSendMethods, RetrHonoursTheRestOffset)
{
    start();
    const std::string content = pattern(2 * UNIT + 5, 9);
    write_file(server->root_path("r.bin"), content);
    // Inside the first copy block, and past a unit off every boundary.
    const std::size_t offsets[] = {17, UNIT + 2 * BLOCK + 3};
    for (std::size_t offset : offsets) {
        ASSERT_EQ(client->command("REST " + std::to_string(offset)),
                  "350 Restarting at " + std::to_string(offset) + ". Send STORE or RETRIEVE.\r\n");
        DataListener listener;
        TransferResult result = receive_transfer(*client, listener, "RETR r.bin");
        EXPECT_EQ(result.data.size(), content.size() - offset);
        EXPECT_TRUE(result.data == content.substr(offset)) << offset;
        EXPECT_EQ(result.final, STANDARD_ENDINGS.done);
    }
}

TEST_P(StandardSendMethods, AborCutsARetrWith426Then226)
{
    start();
    write_file(server->root_path("big.bin"), std::string(64u << 20, 'b'));
    DataListener listener("127.0.0.1", 0, 8192);
    std::optional<Connection> data = begin_retr(listener, "big.bin");
    ASSERT_TRUE(data.has_value());
    char piece[1000];
    ASSERT_GT(::recv(data->fd(), piece, sizeof piece, 0), 0);
    ASSERT_TRUE(client->connection().send_raw("ABOR\r\n"));
    EXPECT_EQ(client->read_reply(5000ms), "426 Connection closed; transfer aborted.\r\n");
    EXPECT_EQ(client->read_reply(5000ms), "226 Abort successful.\r\n");
    EXPECT_EQ(client->command("PWD"), "257 \"/\" is the current directory.\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table, StandardSendMethods,
                         ::testing::Values(SendCase{"Auto", "auto", true}, SendCase{"Sendfile", "sendfile", true},
                                           SendCase{"Copy", "copy", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
