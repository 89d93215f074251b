// The transfer log: its xferlog lines byte for byte, after downloads and
// uploads that completed or failed, its reopening on SIGHUP, sessions that
// go on while nothing reads the log, and a log that cannot be opened.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kt;

// The xferlog time of t in UTC, written here with the C library's own
// formatting: "Tue Dec 24 10:11:12 2026".
std::string xferlog_time(std::time_t t)
{
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &utc);
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + "(no line feed)");
    return lines;
}

// Waits until the file holds count lines; its lines.
std::vector<std::string> wait_lines(const std::string& path, std::size_t count, Millis timeout = DEFAULT_TIMEOUT)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    for (;;) {
        lines = exists(path) ? lines_of(read_file(path)) : std::vector<std::string>{};
        if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return lines;
        std::this_thread::sleep_for(10ms);
    }
}

// Checks a line: its time lies between from and to (UTC), its transfer
// time is a whole number of at least one second, the rest is exact.
void expect_line(const std::string& line, std::time_t from, std::time_t to, const std::string& rest)
{
    ASSERT_GT(line.size(), 25u) << line;
    const std::string time = line.substr(0, 24);
    bool inWindow = false;
    for (std::time_t t = from; t <= to && !inWindow; ++t)
        inWindow = time == xferlog_time(t);
    EXPECT_TRUE(inWindow) << "time \"" << time << "\" is not between " << xferlog_time(from) << " and "
                          << xferlog_time(to);
    ASSERT_EQ(line[24], ' ') << line;
    const std::size_t space = line.find(' ', 25);
    ASSERT_NE(space, std::string::npos) << line;
    const std::string seconds = line.substr(25, space - 25);
    EXPECT_TRUE(!seconds.empty() && seconds.find_first_not_of("0123456789") == std::string::npos && seconds != "0")
        << line;
    EXPECT_EQ(line.substr(space + 1), rest) << line;
}

Server::Options logging_options(const std::string& logSetting = "transfer_log = \"xferlog\"\n")
{
    Server::Options options;
    options.limits = TEST_LIMITS + logSetting;
    options.extraEnv = {"TZ=UTC"};
    return options;
}

class TransferLog : public ::testing::Test {
protected:
    Server server{logging_options()};
    FtpClient client;
    std::string log;

    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
        log = server.settings_path().substr(0, server.settings_path().rfind('/')) + "/xferlog";
    }
};

TEST_F(TransferLog, OneExactLinePerTransferThatBegan)
{
    write_file(server.root_path("a b.txt"), "hello");
    make_dir(server.root_path("in"));
    const std::time_t from = std::time(nullptr);

    DataListener listener;
    ASSERT_EQ(receive_transfer(client, listener, "RETR a b.txt").final, reply::TRANSFER_DONE);
    DataListener upload;
    ASSERT_EQ(send_transfer(client, upload, "STOR in\\new.bin", std::string("\0\1\2", 3)).final,
              reply::TRANSFER_DONE);
    // Begun and failed: the data connection could not be made.
    ASSERT_EQ(client.command("PORT " + closed_port_argument()), reply::PORT_OK);
    ASSERT_EQ(client.command("RETR a b.txt"), reply::OPENING_DATA);
    ASSERT_EQ(client.read_reply(), reply::CANT_OPEN_DATA);
    ASSERT_EQ(client.command("PORT " + closed_port_argument()), reply::PORT_OK);
    ASSERT_EQ(client.command("STOR up.txt"), reply::OPENING_DATA);
    ASSERT_EQ(client.read_reply(), reply::CANT_OPEN_DATA);
    // Never begun: no such file. No line.
    DataListener unused;
    ASSERT_EQ(client.port(unused), reply::PORT_OK);
    ASSERT_EQ(client.command("RETR missing.txt"), reply::FILE_FAILED);

    const std::vector<std::string> lines = wait_lines(log, 4);
    const std::time_t to = std::time(nullptr);
    ASSERT_EQ(lines.size(), 4u);
    const std::string root = server.root();
    expect_line(lines[0], from, to, "127.0.0.1 5 " + root + "/a_b.txt b _ o r bob ftp 0 * c");
    expect_line(lines[1], from, to, "127.0.0.1 3 " + root + "/in/new.bin b _ i r bob ftp 0 * c");
    expect_line(lines[2], from, to, "127.0.0.1 0 " + root + "/a_b.txt b _ o r bob ftp 0 * i");
    expect_line(lines[3], from, to, "127.0.0.1 0 " + root + "/up.txt b _ i r bob ftp 0 * i");

    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0137, 0u) << "at most 0640: " << std::oct << (info.st_mode & 0777);
}

TEST_F(TransferLog, AReloadReopensTheLogMovedAwayByLogrotate)
{
    write_file(server.root_path("a.txt"), "one");
    DataListener first;
    ASSERT_EQ(receive_transfer(client, first, "RETR a.txt").final, reply::TRANSFER_DONE);
    ASSERT_EQ(wait_lines(log, 1).size(), 1u);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);

    // Before the reload the moved file still gets the lines.
    DataListener second;
    ASSERT_EQ(receive_transfer(client, second, "RETR a.txt").final, reply::TRANSFER_DONE);
    ASSERT_EQ(wait_lines(log + ".1", 2).size(), 2u);

    const std::size_t from = server.process().out_lines().size();
    server.process().signal(SIGHUP);
    ASSERT_TRUE(server.process().wait_out(
        [](const std::string& line) { return line.rfind("Accounts Reloaded at Time:", 0) == 0; }, DEFAULT_TIMEOUT,
        from));
    DataListener third;
    ASSERT_EQ(receive_transfer(client, third, "RETR a.txt").final, reply::TRANSFER_DONE);
    const std::vector<std::string> fresh = wait_lines(log, 1);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find(" 3 " + server.root() + "/a.txt b _ o r bob ftp 0 * c"), std::string::npos) << fresh[0];
    EXPECT_EQ(lines_of(read_file(log + ".1")).size(), 2u);
}

TEST(TransferLogRoots, AFileIsNamedUnderTheRootOfItsAccount)
{
    Server::Options options = logging_options();
    options.folders = {"alice"};
    options.accounts = {{"bob", "secret"}, {"alice", "wonder", "", "root = \"alice\"\n"}};
    Server server(options);
    ASSERT_TRUE(server.started());
    write_file(server.folder("alice/mine.txt"), "alice's");
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("alice", "wonder"));
    const std::time_t from = std::time(nullptr);
    DataListener listener;
    ASSERT_EQ(receive_transfer(client, listener, "RETR mine.txt").final, reply::TRANSFER_DONE);
    const std::string log = server.settings_path().substr(0, server.settings_path().rfind('/')) + "/xferlog";
    const std::vector<std::string> lines = wait_lines(log, 1);
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], from, std::time(nullptr),
                "127.0.0.1 7 " + server.folder("alice") + "/mine.txt b _ o r alice ftp 0 * c");
}

TEST(TransferLogWriter, SessionsGoOnWhileNothingReadsTheLog)
{
    // The log is a FIFO whose reader reads nothing until the end: once its
    // pipe is full, only a writer apart from the sessions lets them finish.
    TempDir dir;
    const std::string fifo = dir / "xferlog";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

    Server server{logging_options("transfer_log = \"" + fifo + "\"\n")};
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    write_file(server.root_path("f.txt"), "data");
    constexpr int TRANSFERS = 80; // about 8 KiB of lines, twice what the pipe holds
    for (int i = 0; i < TRANSFERS; ++i) {
        DataListener listener;
        ASSERT_EQ(receive_transfer(client, listener, "RETR f.txt").final, reply::TRANSFER_DONE) << "transfer " << i;
    }
    EXPECT_EQ(client.command("QUIT"), reply::GOOD_BYE);

    // Now read: every line arrives, in order.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_TIMEOUT;
    while (lines_of(text).size() < static_cast<std::size_t>(TRANSFERS) && std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        const ssize_t count = ::read(reader, buffer, sizeof buffer);
        if (count > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        else
            std::this_thread::sleep_for(5ms);
    }
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(TRANSFERS));
    for (const std::string& line : lines)
        EXPECT_NE(line.find(" 4 " + server.root() + "/f.txt b _ o r bob ftp 0 * c"), std::string::npos) << line;
    EXPECT_EQ(server.stop(), 0);
    ::close(reader);
}

TEST(TransferLogWriter, AStopEndsInTimeWhileTheReaderHasStoppedAndSaysWhatWasDropped)
{
    // The reader stops for good: nothing it holds is ever read before the end.
    TempDir dir;
    const std::string fifo = dir / "xferlog";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

    Server server{logging_options("transfer_log = \"" + fifo + "\"\n")};
    ASSERT_TRUE(server.started());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    write_file(server.root_path("f.txt"), "data");
    constexpr int TRANSFERS = 80; // about 8 KiB of lines, twice what the pipe holds
    for (int i = 0; i < TRANSFERS; ++i) {
        DataListener listener;
        ASSERT_EQ(receive_transfer(client, listener, "RETR f.txt").final, reply::TRANSFER_DONE) << "transfer " << i;
    }
    EXPECT_EQ(client.command("QUIT"), reply::GOOD_BYE);

    // The stop writes for at most 2 s, then gives up on the reader.
    EXPECT_EQ(server.stop(5000ms), 0);
    std::size_t dropped = 0;
    const std::string prefix = "kavlune-ftpd: transfer log " + fifo + ": ";
    const std::string suffix = " dropped at the stop: the file took no more before the stop's deadline";
    for (const std::string& line : server.process().err_lines()) {
        if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() + suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            dropped = std::stoul(line.substr(prefix.size()));
    }
    // What the pipe holds are the first lines whole, and perhaps the start
    // of one more, which counts as dropped with the rest.
    std::string text;
    char buffer[8192];
    for (ssize_t count; (count = ::read(reader, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(reader);
    const std::size_t whole = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_GT(whole, 0u);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(whole + dropped, static_cast<std::size_t>(TRANSFERS)) << whole << " whole, " << dropped << " dropped";
}

TEST(TransferLogSettings, ALogThatCannotBeOpenedStopsTheStart)
{
    struct Case {
        const char* name;
        std::string setting; // "<dir>" stands for the settings folder
        std::string problem;
    };
    TempDir dir;
    make_dir(dir / "root");
    make_dir(dir / "folder");
    // A FIFO that nobody reads cannot be opened for writing without waiting.
    ASSERT_EQ(::mkfifo((dir / "unread").c_str(), 0600), 0);
    const Case cases[] = {
        {"Folder", "\"folder\"", dir / "folder is a directory"},
        {"NoSuchFolder", "\"nowhere/xferlog\"", "directory " + dir / "nowhere does not exist"},
        {"NotAString", "3", "must be a string"},
        {"EmptyName", "\"\"", "must name a file"},
        {"UnreadFifo", "\"unread\"", dir / "unread: cannot be opened: No such device or address"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "s.toml";
        write_file(path, "root = \"root\"\ntransfer_log = " + c.setting + "\n");
        Process server;
        ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", path}));
        EXPECT_EQ(server.wait_exit(), 2) << c.name;
        const auto errors = server.err_lines();
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_NE(errors[0].find(path + ": transfer_log: "), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.problem), std::string::npos) << errors[0];
        EXPECT_TRUE(server.out_lines().empty()) << c.name;
    }
}

} // namespace
