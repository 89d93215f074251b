// RETR and STOR against the real server: file contents byte for byte in both
// directions, the replies that tell how a transfer ended (226, 425, 426,
// 451), files of 2^31 bytes and more, the sharing rules between sessions,
// and clients that vanish in the middle of a transfer.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kt;
using namespace kt::reply;
namespace fs = std::filesystem;

// Bytes that differ from block to block, so that a block sent twice, out of
// order or from a stale buffer shows.
std::string pattern(std::size_t size, unsigned seed = 1)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFFu);
    return bytes;
}

// One receive of at most 64 KiB: the transfer has begun, and most of it is
// still to come.
ssize_t read_some(Connection& data)
{
    char piece[64 * 1024];
    return ::recv(data.fd(), piece, sizeof piece, 0);
}

class Transfer : public LoggedInTest {
protected:
    static std::unique_ptr<FtpClient> second_client(Server& where)
    {
        auto other = std::make_unique<FtpClient>();
        if (!other->connect(where.port()) || !other->login("bob", "secret"))
            return nullptr;
        return other;
    }
};

// RETR of sizes around the 65000-byte block, around 1 MiB (the unit of a
// download under a bandwidth limit, at most) and around the 64 MiB unit in
// which the server hands the file to the connection (the cork is on from
// one byte more).
class RetrSizes : public Transfer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RetrSizes, SendsTheFileByteForByte)
{
    const std::string content = pattern(GetParam());
    write_file(at("f.bin"), content);
    DataListener listener;
    TransferResult result = receive_transfer(client, listener, "RETR f.bin");
    EXPECT_EQ(result.preliminary, OPENING_DATA);
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.data.size(), content.size());
    EXPECT_TRUE(result.data == content);
    EXPECT_EQ(result.final, TRANSFER_DONE);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RetrSizes,
                         ::testing::Values(0u, 1u, 64999u, 65000u, 65001u, 130000u, 130001u, 1000000u,
                                           (1u << 20) - 1, 1u << 20, (1u << 20) + 1, (3u << 20) + 12345u,
                                           (64u << 20) - 1, 64u << 20, (64u << 20) + 1));

TEST_F(Transfer, RetrToASlowReader)
{
    // Several megabytes, far more than the small receive buffer and the
    // server's send buffer hold, read in small pieces with pauses.
    const std::string content = pattern(6u << 20, 7);
    write_file(at("big.bin"), content);
    DataListener listener("127.0.0.1", 0, 16 * 1024);
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_EQ(client.command("RETR big.bin"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    std::string received;
    char piece[16 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int reads = 0; reads < 100000 && std::chrono::steady_clock::now() < deadline; ++reads) {
        ssize_t n = ::recv(data->fd(), piece, sizeof piece, 0);
        if (n <= 0)
            break;
        received.append(piece, static_cast<std::size_t>(n));
        if (reads % 8 == 0)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(received.size(), content.size());
    EXPECT_TRUE(received == content);
    EXPECT_EQ(client.read_reply(), TRANSFER_DONE);
}

// Refusals come before the 150: no data connection is made.
struct RefusalCase {
    const char* name;
    std::string command;
    std::string reply;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class Refusals : public Transfer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AnswerWithoutADataConnection)
{
    make_dir(at("dir"));
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    // A FIFO must not hang the session: the reply comes at once.
    EXPECT_EQ(client.command(GetParam().command, 2000ms), GetParam().reply);
    EXPECT_FALSE(listener.accept(100ms).has_value());
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(RefusalCase{"RetrNoArgument", "RETR", FILENAME_REQUIRED},
                      RefusalCase{"RetrOnlySpaces", "RETR    ", FILENAME_REQUIRED},
                      RefusalCase{"RetrMissing", "RETR missing.txt", FILE_FAILED},
                      RefusalCase{"RetrDirectory", "RETR dir", FILE_FAILED},
                      RefusalCase{"RetrRoot", "RETR \\", FILE_FAILED},
                      RefusalCase{"RetrFifo", "RETR pipe", FILE_FAILED},
                      RefusalCase{"RetrParent", "RETR ..\\kavlune-ftpd.toml", FILE_FAILED},
                      RefusalCase{"StorNoArgument", "STOR", FILENAME_REQUIRED},
                      RefusalCase{"StorMissingDirectory", "STOR missing\\new.txt", FILE_FAILED},
                      RefusalCase{"StorDirectory", "STOR dir", FILE_FAILED},
                      RefusalCase{"StorFifo", "STOR pipe", FILE_FAILED},
                      RefusalCase{"StorParent", "STOR ..\\new.txt", FILE_FAILED}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Uploads below and well above the server's 1 MiB receive buffer, of sizes
// that are no multiple of it.
class StorSizes : public Transfer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StorSizes, StorWritesTheUploadByteForByte)
{
    const std::string content = pattern(GetParam(), 3);
    DataListener listener;
    TransferResult result = send_transfer(client, listener, "STOR new.bin", content);
    EXPECT_EQ(result.preliminary, OPENING_DATA);
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.final, TRANSFER_DONE);
    EXPECT_TRUE(read_file(at("new.bin")) == content);
}

INSTANTIATE_TEST_SUITE_P(Pieces, StorSizes, ::testing::Values(300001u, (3u << 20) + 12345u));

TEST_F(Transfer, StorReplacesAnExistingFile)
{
    make_dir(at("sub"));
    write_file(at("sub/old.txt"), std::string(100000, 'o'));
    ASSERT_EQ(client.command("CWD sub"), DIR_CHANGED);
    DataListener listener;
    TransferResult result = send_transfer(client, listener, "STOR old.txt", "new contents");
    EXPECT_EQ(result.final, TRANSFER_DONE);
    EXPECT_EQ(read_file(at("sub/old.txt")), "new contents");
}

TEST_F(Transfer, StorOfNothingMakesAnEmptyFile)
{
    write_file(at("was.txt"), "was here");
    DataListener listener;
    EXPECT_EQ(send_transfer(client, listener, "STOR empty.txt", "").final, TRANSFER_DONE);
    EXPECT_EQ(send_transfer(client, listener, "STOR was.txt", "").final, TRANSFER_DONE);
    ASSERT_TRUE(fs::is_regular_file(at("empty.txt")));
    EXPECT_EQ(fs::file_size(at("empty.txt")), 0u);
    EXPECT_EQ(fs::file_size(at("was.txt")), 0u);
}

TEST_F(Transfer, StorWithoutADataConnectionLeavesAnEmptyFile)
{
    ASSERT_EQ(client.command("PORT " + closed_port_argument()), PORT_OK);
    EXPECT_EQ(client.command("STOR new.txt"), OPENING_DATA);
    EXPECT_EQ(client.read_reply(), CANT_OPEN_DATA);
    ASSERT_TRUE(fs::is_regular_file(at("new.txt")));
    EXPECT_EQ(fs::file_size(at("new.txt")), 0u);
}

// The file system refuses to take more (here a file size limit on the
// server process, as a full disk would): 451, and what was written stays.
TEST(TransferLimits, StorThatCannotWriteEndsWith451)
{
    Server::Options options;
    options.fileSizeLimit = 100000;
    Server server(options);
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    const std::string content = pattern(400000, 5);
    DataListener listener;
    TransferResult result = send_transfer(client, listener, "STOR full.bin", content);
    EXPECT_EQ(result.preliminary, OPENING_DATA);
    EXPECT_EQ(result.final, LOCAL_ERROR);
    EXPECT_TRUE(read_file(server.root_path("full.bin")) == content.substr(0, 100000));
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
}

// The file shrinks while it is being sent: the client gets exactly what is
// left of it, never stale buffer contents, and 451 says the copy is short.
// It is cut at a boundary of the server's 1 MiB send unit, and inside a unit
// off a page boundary.
class RetrShrinks : public Transfer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RetrShrinks, RetrOfAFileThatShrinksEndsWith451)
{
    const std::size_t kept = GetParam();
    const std::string content = pattern(32u << 20, 11);
    write_file(at("shrinks.bin"), content);
    DataListener listener("127.0.0.1", 0, 64 * 1024);
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_EQ(client.command("RETR shrinks.bin"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    // The server can be at most its send buffer and one send unit ahead of
    // this first megabyte, far short of the 16 MiB that stay.
    std::string received;
    char piece[64 * 1024];
    while (received.size() < (1u << 20)) {
        ssize_t n = ::recv(data->fd(), piece, sizeof piece, 0);
        ASSERT_GT(n, 0);
        received.append(piece, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(::truncate(at("shrinks.bin").c_str(), static_cast<off_t>(kept)), 0);
    received += data->read_all(30000ms);
    EXPECT_EQ(received.size(), kept);
    EXPECT_TRUE(received == content.substr(0, kept));
    EXPECT_EQ(client.read_reply(), LOCAL_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RetrShrinks, ::testing::Values(16u << 20, (16u << 20) + 12345u));

// 2^31 bytes and more: sizes are 64-bit. The file is sparse; the digest of
// what arrives is computed as it arrives.
TEST_F(Transfer, RetrOfMoreThan2GiB)
{
    const std::uint64_t size = (1ull << 31) + 2 * 65000 + 12345;
    {
        int fd = ::open(at("huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        // Marks at the start, across 2^31 and at the very end.
        const std::pair<std::uint64_t, std::string> marks[] = {
            {0, "start"}, {(1ull << 31) - 3, "across"}, {size - 3, "end"}};
        for (const auto& [offset, text] : marks)
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    auto digest_of_file = [&] {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
        std::vector<char> buffer(1 << 20);
        int fd = ::open(at("huge.bin").c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(n));
        ::close(fd);
        std::string digest(crypto_generichash_BYTES, '\0');
        crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
        return digest;
    };
    // Computed alongside the transfer.
    std::string expected;
    std::jthread local([&] { expected = digest_of_file(); });

    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_EQ(client.command("RETR huge.bin"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    bool closed = false;
    const std::uint64_t received = data->read_stream(
        [&](const char* bytes, std::size_t length) {
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes), length);
        },
        120000ms, &closed);
    std::string digest(crypto_generichash_BYTES, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    local.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, size);
    EXPECT_TRUE(digest == expected);
    EXPECT_EQ(client.read_reply(), TRANSFER_DONE);
}

// The client drops the data connection in the middle of a download: 426,
// while another session's download of the same file, running at the same
// time, goes on to the end, and both sessions carry on.
TEST_F(Transfer, AReaderVanishingEndsWith426)
{
    const std::string content = pattern(16u << 20, 13);
    write_file(at("big.bin"), content);
    std::unique_ptr<FtpClient> other = second_client(server);
    ASSERT_NE(other, nullptr);
    DataListener otherListener("127.0.0.1", 0, 64 * 1024);
    ASSERT_EQ(other->port(otherListener), PORT_OK);
    ASSERT_EQ(other->command("RETR big.bin"), OPENING_DATA);
    std::optional<Connection> otherData = otherListener.accept();
    ASSERT_TRUE(otherData.has_value());

    DataListener listener("127.0.0.1", 0, 64 * 1024);
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_EQ(client.command("RETR big.bin"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    EXPECT_GT(read_some(*data), 0);
    data->reset();
    EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);

    EXPECT_TRUE(otherData->read_all(60000ms) == content);
    EXPECT_EQ(other->read_reply(), TRANSFER_DONE);
    DataListener again;
    EXPECT_EQ(receive_transfer(client, again, "RETR big.bin").final, TRANSFER_DONE);
}

TEST_F(Transfer, AWriterVanishingEndsWith426AndKeepsWhatArrived)
{
    const std::string content = pattern(4u << 20, 17);
    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_EQ(client.command("STOR part.bin"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->send_raw(content.substr(0, 1u << 20)));
    data->reset();
    EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);
    const std::string kept = read_file(at("part.bin"));
    EXPECT_LE(kept.size(), 1u << 20);
    EXPECT_TRUE(kept == content.substr(0, kept.size()));
}

// The whole client disappears, control connection and all, in the middle of
// a download: its session ends, and the server keeps serving.
TEST_F(Transfer, AClientVanishingMidTransferLeavesTheServerServing)
{
    const std::string content = pattern(16u << 20, 19);
    write_file(at("big.bin"), content);
    {
        DataListener listener("127.0.0.1", 0, 64 * 1024);
        ASSERT_EQ(client.port(listener), PORT_OK);
        ASSERT_EQ(client.command("RETR big.bin"), OPENING_DATA);
        std::optional<Connection> data = listener.accept();
        ASSERT_TRUE(data.has_value());
        EXPECT_GT(read_some(*data), 0);
        client.connection().reset();
        data->reset();
    }
    EXPECT_TRUE(server.process().wait_out([](const std::string& line) {
        return line.find(">> - bob -  disconnected.") != std::string::npos;
    }, 10000ms));
    std::unique_ptr<FtpClient> next = second_client(server);
    ASSERT_NE(next, nullptr);
    DataListener listener;
    TransferResult result = receive_transfer(*next, listener, "RETR big.bin");
    EXPECT_EQ(result.final, TRANSFER_DONE);
    EXPECT_TRUE(result.data == content);
}

// Sharing between sessions: a file being stored is shared with nobody; a
// file being read is shared with readers only.
TEST_F(Transfer, AFileBeingStoredIsSharedWithNobody)
{
    write_file(at("shared.txt"), "old");
    write_file(at("other.txt"), "other");
    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_EQ(client.command("STOR shared.txt"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->send_raw("first half, "));

    std::unique_ptr<FtpClient> other = second_client(server);
    ASSERT_NE(other, nullptr);
    DataListener otherListener;
    ASSERT_EQ(other->port(otherListener), PORT_OK);
    EXPECT_EQ(other->command("RETR shared.txt"), FILE_FAILED);
    EXPECT_EQ(other->command("STOR shared.txt"), FILE_FAILED);
    EXPECT_EQ(other->command("DELE shared.txt"), FILE_FAILED);
    EXPECT_FALSE(otherListener.accept(100ms).has_value());
    // Other files are not affected.
    TransferResult unrelated = receive_data(*other, otherListener, "RETR other.txt");
    EXPECT_EQ(unrelated.data, "other");
    EXPECT_EQ(unrelated.final, TRANSFER_DONE);

    ASSERT_TRUE(data->send_raw("second half"));
    data->close();
    EXPECT_EQ(client.read_reply(), TRANSFER_DONE);
    EXPECT_EQ(read_file(at("shared.txt")), "first half, second half");
    TransferResult after = receive_transfer(*other, otherListener, "RETR shared.txt");
    EXPECT_EQ(after.data, "first half, second half");
    EXPECT_EQ(after.final, TRANSFER_DONE);
    EXPECT_EQ(other->command("DELE shared.txt"), FILE_DELETED);
}

TEST_F(Transfer, AFileBeingReadIsSharedWithReadersOnly)
{
    const std::string content = pattern(32u << 20, 23);
    write_file(at("read.bin"), content);
    DataListener slow("127.0.0.1", 0, 64 * 1024);
    ASSERT_EQ(client.port(slow), PORT_OK);
    ASSERT_EQ(client.command("RETR read.bin"), OPENING_DATA);
    std::optional<Connection> data = slow.accept();
    ASSERT_TRUE(data.has_value());

    std::unique_ptr<FtpClient> other = second_client(server);
    ASSERT_NE(other, nullptr);
    DataListener otherListener;
    ASSERT_EQ(other->port(otherListener), PORT_OK);
    EXPECT_EQ(other->command("STOR read.bin"), FILE_FAILED);
    EXPECT_EQ(other->command("DELE read.bin"), FILE_FAILED);
    // A second reader runs alongside the first.
    TransferResult second = receive_data(*other, otherListener, "RETR read.bin");
    EXPECT_EQ(second.final, TRANSFER_DONE);
    EXPECT_TRUE(second.data == content);

    EXPECT_TRUE(data->read_all(60000ms) == content);
    EXPECT_EQ(client.read_reply(), TRANSFER_DONE);
    // Once both are done the file may be replaced and deleted.
    EXPECT_EQ(send_transfer(*other, otherListener, "STOR read.bin", "replaced").final, TRANSFER_DONE);
    EXPECT_EQ(read_file(at("read.bin")), "replaced");
    EXPECT_EQ(other->command("DELE read.bin"), FILE_DELETED);
}

} // namespace
