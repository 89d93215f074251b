// The standard dialect over loopback: its conversation before and after
// login, command by command, and its transfers.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <filesystem>

namespace {

using namespace kt;

Server::Options standard()
{
    Server::Options options;
    options.limits = TEST_LIMITS + "profile = \"standard\"\n";
    return options;
}

struct Step {
    std::string line;
    std::string reply;
};

struct Conversation {
    const char* name;
    bool logIn;
    std::vector<Step> steps;
    friend void PrintTo(const Conversation& c, std::ostream* os) { *os << c.name; }
};

class StandardConversation : public ::testing::TestWithParam<Conversation> {
protected:
    Server server{standard()};
    StdClient client;
};

TEST_P(StandardConversation, AnswersEachCommand)
{
    ASSERT_TRUE(server.started());
    make_dir(server.root_path("pub"));
    make_dir(server.root_path("pub/say \"hi\""));
    write_file(server.root_path("hello.txt"), "hello!");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1766403295, 0}}; // 2025-12-22 11:34:55 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, server.root_path("hello.txt").c_str(), times, 0), 0);
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.banner(), "220 Kavlune Ftp-Server ready.\r\n");
    if (GetParam().logIn) {
        ASSERT_TRUE(client.login("bob", "secret"));
    }
    for (const Step& step : GetParam().steps)
        EXPECT_EQ(client.command(step.line), step.reply) << step.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandardConversation,
    ::testing::Values(
        Conversation{"BeforeLogin",
                     false,
                     {{"SYST", "215 UNIX Type: L8\r\n"},
                      {"NOOP", "200 NOOP ok.\r\n"},
                      {"OPTS UTF8 ON", "200 Always in UTF8 mode.\r\n"},
                      {"OPTS MLST type;", "200 MLST OPTS type;size;modify;perm;unique;\r\n"},
                      {"OPTS MODE Z", "501 Option not understood.\r\n"},
                      {"AUTH TLS", "502 TLS is not available.\r\n"},
                      {"AUTH SSL", "502 TLS is not available.\r\n"},
                      {"PWD", "530 Please login with USER and PASS.\r\n"},
                      {"RETR hello.txt", "530 Please login with USER and PASS.\r\n"},
                      {"CLNT lftp", "530 Please login with USER and PASS.\r\n"},
                      {"PASS secret", "503 Login with USER first.\r\n"},
                      {"USER", "501 User name required.\r\n"},
                      {"USER bob", "331 Password required.\r\n"},
                      {"PASS wrong", "530 Login incorrect.\r\n"},
                      {"USER bob", "331 Password required.\r\n"},
                      {"PASS secret", "230 Login successful.\r\n"},
                      {"PASS secret", "503 Already logged in.\r\n"},
                      {"QUIT", "221 Goodbye.\r\n"}}},
        Conversation{"Settings",
                     true,
                     {{"TYPE I", "200 Switching to Binary mode.\r\n"},
                      {"type a", "200 Switching to ASCII mode.\r\n"},
                      {"TYPE A N", "200 Switching to ASCII mode.\r\n"},
                      {"TYPE L 8", "200 Switching to Binary mode.\r\n"},
                      {"TYPE E", "504 Type not supported.\r\n"},
                      {"MODE S", "200 Mode set to S.\r\n"},
                      {"MODE B", "504 Only stream mode is supported.\r\n"},
                      {"STRU F", "200 Structure set to F.\r\n"},
                      {"STRU R", "504 Only file structure is supported.\r\n"},
                      {"ALLO 100", "202 No storage allocation necessary.\r\n"},
                      {"ABOR", "226 No transfer to abort.\r\n"},
                      {"REST 100", "350 Restarting at 100. Send STORE or RETRIEVE.\r\n"},
                      {"REST x", "501 REST needs a byte offset.\r\n"},
                      // The largest offset of 64 bits, and the ones beyond it.
                      {"REST 18446744073709551615",
                       "350 Restarting at 18446744073709551615. Send STORE or RETRIEVE.\r\n"},
                      {"REST 18446744073709551616", "501 REST needs a byte offset.\r\n"},
                      {"REST 99999999999999999999999999", "501 REST needs a byte offset.\r\n"},
                      {"REST -1", "501 REST needs a byte offset.\r\n"},
                      {"SITE HELP", "500 Unknown command.\r\n"},
                      {"OPTS UTF8 ON", "200 Always in UTF8 mode.\r\n"}}},
        Conversation{"Paths",
                     true,
                     {{"PWD", "257 \"/\" is the current directory.\r\n"},
                      {"CWD pub", "250 Directory successfully changed.\r\n"},
                      {"XPWD", "257 \"/pub\" is the current directory.\r\n"},
                      {"CWD say \"hi\"", "250 Directory successfully changed.\r\n"},
                      {"PWD", "257 \"/pub/say \"\"hi\"\"\" is the current directory.\r\n"},
                      {"CDUP", "250 Directory successfully changed.\r\n"},
                      {"XCUP", "250 Directory successfully changed.\r\n"},
                      {"CDUP", "250 Directory successfully changed.\r\n"},
                      {"PWD", "257 \"/\" is the current directory.\r\n"},
                      {"CWD ../../..", "250 Directory successfully changed.\r\n"},
                      {"PWD", "257 \"/\" is the current directory.\r\n"},
                      {"CWD //pub//", "250 Directory successfully changed.\r\n"},
                      {"PWD", "257 \"/pub\" is the current directory.\r\n"},
                      {"CWD /nowhere", "550 Failed to change directory.\r\n"},
                      {"CWD /hello.txt", "550 Failed to change directory.\r\n"},
                      {"MKD new", "257 \"/pub/new\" created.\r\n"},
                      {"XMKD /pub/new/deeper", "257 \"/pub/new/deeper\" created.\r\n"},
                      {"MKD new", "550 Directory operation failed.\r\n"},
                      {"XRMD new/deeper", "250 Directory removed.\r\n"},
                      {"RMD /pub/new", "250 Directory removed.\r\n"},
                      {"RMD /pub/new", "550 Directory operation failed.\r\n"},
                      {"XCWD /", "250 Directory successfully changed.\r\n"},
                      {"SIZE hello.txt", "213 6\r\n"},
                      {"SIZE /pub", "550 File not available.\r\n"},
                      {"MDTM hello.txt", "213 20251222113455\r\n"},
                      {"MFMT 20240229120000 hello.txt", "213 Modify=20240229120000; /hello.txt\r\n"},
                      {"MDTM /hello.txt", "213 20240229120000\r\n"},
                      {"MFMT 20230229120000 hello.txt", "501 MFMT needs YYYYMMDDHHMMSS and a path.\r\n"},
                      // Digits only: a signed field is no time, even one the calendar could count back.
                      {"MFMT 2024011510-500 hello.txt", "501 MFMT needs YYYYMMDDHHMMSS and a path.\r\n"},
                      {"MFMT -02401151200 hello.txt", "501 MFMT needs YYYYMMDDHHMMSS and a path.\r\n"},
                      {"MDTM hello.txt", "213 20240229120000\r\n"},
                      {"MFMT 20240101000000 missing.txt", "550 File not available.\r\n"},
                      {"DELE /pub", "550 File not available.\r\n"},
                      {"DELE hello.txt", "250 File deleted.\r\n"},
                      {"DELE hello.txt", "550 File not available.\r\n"},
                      {"SIZE ../../etc/passwd", "550 File not available.\r\n"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

class Standard : public ::testing::Test {
protected:
    Server server{standard()};
    StdClient client;
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
    }
};

TEST_F(Standard, FeatAdvertisesWhatIsThereAndHelpListsTheCommands)
{
    const std::string feat = client.command("FEAT");
    EXPECT_EQ(feat.rfind("211-Features:\r\n", 0), 0u) << feat;
    EXPECT_NE(feat.find("\r\n SIZE\r\n"), std::string::npos) << feat;
    EXPECT_NE(feat.find("\r\n REST STREAM\r\n"), std::string::npos) << feat;
    EXPECT_NE(feat.find("\r\n UTF8\r\n"), std::string::npos) << feat;
    EXPECT_EQ(feat.substr(feat.size() - 9), "211 End\r\n") << feat;
    const std::string help = client.command("HELP");
    EXPECT_EQ(help.rfind("214-", 0), 0u);
    EXPECT_NE(help.find(" RETR "), std::string::npos) << help;
    EXPECT_EQ(help.substr(help.size() - 14), "214 Help OK.\r\n");
    const std::string stat = client.command("STAT");
    EXPECT_EQ(stat.rfind("211-", 0), 0u);
    EXPECT_NE(stat.find("Logged in as bob"), std::string::npos) << stat;
}

TEST_F(Standard, ActiveTransfersMoveBytesUnchangedWhateverTheType)
{
    std::string content;
    for (int i = 0; i < (1 << 20) + 1; ++i)
        content += static_cast<char>(i % 251);
    content[10] = '\n';
    content[11] = '\r';
    for (const char* type : {"TYPE A", "TYPE I"}) {
        ASSERT_EQ(client.command(type).substr(0, 4), "200 ");
        DataListener up;
        TransferResult stored = send_transfer(client, up, "STOR up.bin", content);
        EXPECT_EQ(stored.preliminary, "150 Opening data connection.\r\n");
        EXPECT_EQ(stored.final, "226 Transfer complete.\r\n");
        EXPECT_TRUE(read_file(server.root_path("up.bin")) == content) << type;
        DataListener down;
        TransferResult fetched = receive_transfer(client, down, "RETR up.bin");
        EXPECT_EQ(fetched.final, "226 Transfer complete.\r\n");
        EXPECT_TRUE(fetched.data == content) << type;
    }
}

TEST_F(Standard, RestartedRetrSendsTheRestOnce)
{
    write_file(server.root_path("r.txt"), "0123456789");
    ASSERT_EQ(client.command("REST 4"), "350 Restarting at 4. Send STORE or RETRIEVE.\r\n");
    DataListener first;
    EXPECT_EQ(receive_transfer(client, first, "RETR r.txt").data, "456789");
    DataListener second;
    EXPECT_EQ(receive_transfer(client, second, "RETR r.txt").data, "0123456789") << "REST applies once";
    ASSERT_EQ(client.command("REST 99"), "350 Restarting at 99. Send STORE or RETRIEVE.\r\n");
    DataListener beyond;
    TransferResult past = receive_transfer(client, beyond, "RETR r.txt");
    EXPECT_EQ(past.data, "");
    EXPECT_EQ(past.final, "226 Transfer complete.\r\n");
}

TEST_F(Standard, PipelinedCommandsAreAnsweredInOrder)
{
    ASSERT_TRUE(client.connection().send_raw("NOOP\r\nPWD\nTYPE I\r\nSYST\r\n"));
    EXPECT_EQ(client.read_reply(), "200 NOOP ok.\r\n");
    EXPECT_EQ(client.read_reply(), "257 \"/\" is the current directory.\r\n");
    EXPECT_EQ(client.read_reply(), "200 Switching to Binary mode.\r\n");
    EXPECT_EQ(client.read_reply(), "215 UNIX Type: L8\r\n");
}

TEST_F(Standard, AnOverLongLineIsAnsweredOnceAndTheSessionGoesOn)
{
    ASSERT_TRUE(client.connection().send_raw("NOOP " + std::string(100000, 'x') + "\r\nPWD\r\n"));
    EXPECT_EQ(client.read_reply(), "500 Command line too long.\r\n");
    EXPECT_EQ(client.read_reply(), "257 \"/\" is the current directory.\r\n");
}

TEST_F(Standard, TheLogShowsEachReplyLineAndNeverThePassword)
{
    EXPECT_EQ(client.command("FEAT").substr(0, 4), "211-");
    ASSERT_TRUE(server.process().wait_out_line("211 End"));
    const auto lines = server.process().out_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "211-Features:"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "230 Login successful."), lines.end());
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}


// One piece of what the data connection brings, not more: the rest stays
// unread, so the server's sends fill the connection.
bool read_one_piece(Connection& data)
{
    char piece[1000];
    return ::recv(data.fd(), piece, sizeof piece, 0) > 0;
}

// The Telnet "interrupt process" and "synch" that clients send before ABOR:
// IAC IP in band, IAC DM as urgent data.
void send_abort_with_synch(Connection& control)
{
    ASSERT_TRUE(control.send_raw("\xff\xf4\xff"));
    const char dataMark = '\xf2';
    ASSERT_EQ(::send(control.fd(), &dataMark, 1, MSG_OOB), 1);
    ASSERT_TRUE(control.send_raw("ABOR\r\n"));
}

// A download of size bytes that has begun and whose data connection nobody
// reads beyond its first piece: the server's sends wait on it.
class SlowDownload : public Standard {
protected:
    std::optional<Connection> start_slow_retr(std::size_t size)
    {
        write_file(server.root_path("big.bin"), std::string(size, 'b'));
        EXPECT_EQ(client.port(listener), "200 PORT command successful.\r\n");
        EXPECT_EQ(client.command("RETR big.bin"), "150 Opening data connection.\r\n");
        std::optional<Connection> data = listener.accept();
        EXPECT_TRUE(data.has_value() && read_one_piece(*data));
        return data;
    }
    DataListener listener{"127.0.0.1", 0, 8192};
};

class StandardDuringTransfers : public SlowDownload, public ::testing::WithParamInterface<bool> {};

TEST_P(StandardDuringTransfers, AborCutsALargeRetrWith426Then226)
{
    auto data = start_slow_retr(64u << 20);
    ASSERT_TRUE(data.has_value());
    if (GetParam())
        send_abort_with_synch(client.connection());
    else
        ASSERT_TRUE(client.connection().send_raw("ABOR\r\n"));
    EXPECT_EQ(client.read_reply(5000ms), "426 Connection closed; transfer aborted.\r\n");
    EXPECT_EQ(client.read_reply(5000ms), "226 Abort successful.\r\n");
    EXPECT_EQ(client.command("PWD"), "257 \"/\" is the current directory.\r\n");
}

TEST_P(StandardDuringTransfers, AborCutsAStorAndTheNewFileKeepsWhatArrived)
{
    // The fixture's listener serves the upload.
    ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
    ASSERT_EQ(client.command("STOR up.bin"), "150 Opening data connection.\r\n");
    auto data = listener.accept();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->send_raw("first part"));
    // The server has taken the bytes once STAT counts them.
    const std::string moved = "213 Transfer in progress, 10 bytes moved in ";
    std::string status;
    for (int i = 0; i < 200 && status.rfind(moved, 0) != 0; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(10ms);
        status = client.command("STAT");
    }
    ASSERT_EQ(status.rfind(moved, 0), 0u) << printable(status);
    if (GetParam())
        send_abort_with_synch(client.connection());
    else
        ASSERT_TRUE(client.connection().send_raw("ABOR\r\n"));
    EXPECT_EQ(client.read_reply(5000ms), "426 Connection closed; transfer aborted.\r\n");
    EXPECT_EQ(client.read_reply(5000ms), "226 Abort successful.\r\n");
    EXPECT_TRUE(data->closed_by_peer());
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
    // The new name holds what came before the ABOR.
    EXPECT_EQ(read_file(server.root_path("up.bin")), "first part");
}

INSTANTIATE_TEST_SUITE_P(Synch, StandardDuringTransfers, ::testing::Bool(),
                         [](const auto& testInfo) { return testInfo.param ? "WithTelnetSynch" : "Plain"; });

TEST_F(SlowDownload, StatIsAnsweredDuringATransferAndOtherCommandsAfterIt)
{
    auto data = start_slow_retr(16u << 20);
    ASSERT_TRUE(data.has_value());
    std::this_thread::sleep_for(100ms);
    const std::string status = client.command("STAT");
    EXPECT_EQ(status.rfind("213 Transfer in progress, ", 0), 0u) << status;
    // PWD waits for the end of the transfer.
    ASSERT_TRUE(client.connection().send_raw("PWD\r\n"));
    EXPECT_EQ(client.connection().read_for(200ms), "");
    std::size_t total = 0;
    bool closed = false;
    total += data->read_stream([](const char*, std::size_t) {}, 10000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(client.read_reply(), "226 Transfer complete.\r\n");
    EXPECT_EQ(client.read_reply(), "257 \"/\" is the current directory.\r\n");
}


TEST_F(Standard, AppeAppendsAndRestStorResumes)
{
    write_file(server.root_path("log.txt"), "one\n");
    DataListener first;
    EXPECT_EQ(send_transfer(client, first, "APPE log.txt", "two\n").final, "226 Transfer complete.\r\n");
    EXPECT_EQ(read_file(server.root_path("log.txt")), "one\ntwo\n");
    DataListener fresh;
    EXPECT_EQ(send_transfer(client, fresh, "APPE new.txt", "made").final, "226 Transfer complete.\r\n");
    EXPECT_EQ(read_file(server.root_path("new.txt")), "made");
    // A resumed upload writes from the offset on.
    write_file(server.root_path("part.bin"), "0123XXXX");
    ASSERT_EQ(client.command("REST 4"), "350 Restarting at 4. Send STORE or RETRIEVE.\r\n");
    DataListener resumed;
    EXPECT_EQ(send_transfer(client, resumed, "STOR part.bin", "4567").final, "226 Transfer complete.\r\n");
    EXPECT_EQ(read_file(server.root_path("part.bin")), "01234567");
    // The offset applied once: the next STOR replaces the file.
    DataListener whole;
    EXPECT_EQ(send_transfer(client, whole, "STOR part.bin", "new").final, "226 Transfer complete.\r\n");
    EXPECT_EQ(read_file(server.root_path("part.bin")), "new");
}

TEST(StandardDisk, AFullDiskIsAnswered452AndTheOldFileStays)
{
    Server::Options options = standard();
    options.fileSizeLimit = 1u << 20;
    Server server(options);
    ASSERT_TRUE(server.started());
    write_file(server.root_path("keep.bin"), "old");
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    DataListener listener;
    TransferResult result = send_transfer(client, listener, "STOR keep.bin", std::string(3u << 20, 'x'));
    EXPECT_EQ(result.final, "452 Insufficient storage space.\r\n");
    EXPECT_EQ(read_file(server.root_path("keep.bin")), "old");
}


TEST_F(Standard, RnfrRntoRenamesAndConflictsAreRefused)
{
    write_file(server.root_path("a.txt"), "a");
    make_dir(server.root_path("dir"));
    EXPECT_EQ(client.command("RNTO b.txt"), "503 RNFR required first.\r\n");
    EXPECT_EQ(client.command("RNFR missing.txt"), "550 File not available.\r\n");
    EXPECT_EQ(client.command("RNFR a.txt"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(client.command("RNTO /dir/b.txt"), "250 Rename successful.\r\n");
    EXPECT_EQ(read_file(server.root_path("dir/b.txt")), "a");
    EXPECT_FALSE(exists(server.root_path("a.txt")));
    // The source holds for the next command only.
    EXPECT_EQ(client.command("RNFR /dir/b.txt"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
    EXPECT_EQ(client.command("RNTO c.txt"), "503 RNFR required first.\r\n");
    // Nothing leaves the root, a directory is not replaced, a directory moves.
    EXPECT_EQ(client.command("RNFR /dir/b.txt"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(client.command("RNTO ../../../outside.txt"), "250 Rename successful.\r\n");
    EXPECT_TRUE(exists(server.root_path("outside.txt"))) << ".. stops at the root";
    EXPECT_EQ(client.command("RNFR outside.txt"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(client.command("RNTO dir"), "550 Rename failed.\r\n");
    EXPECT_EQ(client.command("RNFR dir"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(client.command("RNTO moved"), "250 Rename successful.\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(server.root_path("moved")));
}

TEST_F(SlowDownload, ARenameOfAFileInATransferIsRefused)
{
    write_file(server.root_path("other.txt"), "o");
    StdClient second;
    ASSERT_TRUE(second.connect(server.port()));
    ASSERT_TRUE(second.login("bob", "secret"));
    auto data = start_slow_retr(64u << 20);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(second.command("RNFR big.bin"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(second.command("RNTO renamed.bin"), "550 Rename failed.\r\n") << "the file is being read";
    EXPECT_EQ(second.command("RNFR other.txt"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(second.command("RNTO big.bin"), "550 Rename failed.\r\n") << "the target is being read";
    EXPECT_EQ(second.command("DELE big.bin"), "550 File not available.\r\n");
    data->close();
    EXPECT_EQ(client.read_reply(5000ms).substr(0, 4), "426 ");
    EXPECT_EQ(second.command("RNFR big.bin"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(second.command("RNTO renamed.bin"), "250 Rename successful.\r\n");
}


TEST(StartLine, SaysWhereTheServerListensAndWhichDialectItSpeaks)
{
    for (const auto& [limits, dialect] :
         {std::pair<std::string, std::string>{TEST_LIMITS, "classic"}, {TEST_LIMITS + "profile = \"standard\"\n", "standard"}}) {
        Server::Options options;
        options.limits = limits;
        Server server(options);
        ASSERT_TRUE(server.started());
        const std::string expected =
            LISTENING_PREFIX + "127.0.0.1 port " + std::to_string(server.port()) + ", " + dialect + " dialect";
        EXPECT_TRUE(server.process().wait_err_line(expected).has_value()) << expected;
    }
}

} // namespace

namespace {

// Sizes and offsets past 4 GiB: SIZE names the whole size, and a download
// resumed just before 2^32 gets exactly the bytes from there on.
TEST_F(Standard, SizesAndOffsetsPastFourGiB)
{
    const std::uint64_t size = (1ull << 32) + 7;
    {
        const int fd = ::open(server.root_path("sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(fd, "across", 6, static_cast<off_t>((1ull << 32) - 3)), 6);
        ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(size - 3)), 3);
        ::close(fd);
    }
    EXPECT_EQ(client.command("SIZE sparse.bin"), "213 " + std::to_string(size) + "\r\n");
    const std::uint64_t from = (1ull << 32) - 3;
    ASSERT_EQ(client.command("REST " + std::to_string(from)),
              "350 Restarting at " + std::to_string(from) + ". Send STORE or RETRIEVE.\r\n");
    DataListener listener;
    TransferResult got = receive_transfer(client, listener, "RETR sparse.bin");
    EXPECT_EQ(got.final, "226 Transfer complete.\r\n");
    EXPECT_EQ(got.data, std::string("across") + std::string(size - 3 - (from + 6), '\0') + "end");
}

} // namespace
