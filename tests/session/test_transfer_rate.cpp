// Bandwidth limits over loopback, in the standard dialect: a download and an
// upload paced to max_download_rate and max_upload_rate over some ten
// seconds, an account's own limits in place of the server's, and the pause
// between paced units, which the client's STAT, ABOR and hang-up cut short.
//
// The timed runs check the rate from both ends. No client may see more
// than the rate: that holds however loaded the machine is, since load only
// slows a transfer down. That the server does not pace slower than its rate
// is checked on its own figures, which STAT reports (bytes moved and the
// seconds since the transfer began), so that a test process that is slow to
// read cannot make a sound server fail.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kt;
using Clock = std::chrono::steady_clock;

// 1 MB/s over 10 s; its units are 192 KiB (what 200 ms move, in whole pages).
constexpr std::uint64_t RATE = 1'000'000;
constexpr std::uint64_t TIMED_SIZE = 10'000'000;
constexpr std::uint64_t RATE_UNIT = 196608;
constexpr double TOLERANCE = 0.05;
// STAT is asked this often during a timed run, and no more once this much of
// the run has passed, so that every STAT comes while the transfer runs.
constexpr Millis STAT_EVERY = 500ms;
constexpr double STAT_UNTIL_SECONDS = 8.5;

// What STAT during a transfer says.
struct Status {
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::uint64_t perSecond = 0;
    // 0 when the reply names no limit.
    std::uint64_t limit = 0;
};

std::optional<Status> parse_status(const std::string& reply)
{
    Status status;
    unsigned long long bytes = 0;
    unsigned long long perSecond = 0;
    unsigned long long limit = 0;
    int end = 0;
    if (std::sscanf(reply.c_str(), "213 Transfer in progress, %llu bytes moved in %lf s, %llu bytes/s%n", &bytes,
                    &status.seconds, &perSecond, &end) != 3)
        return std::nullopt;
    std::string rest = reply.substr(static_cast<std::size_t>(end));
    int limitEnd = 0;
    if (std::sscanf(rest.c_str(), ", limited to %llu bytes/s%n", &limit, &limitEnd) == 1 && limitEnd > 0)
        rest.erase(0, static_cast<std::size_t>(limitEnd));
    // The seconds come with three decimals, and the reply ends there.
    const std::size_t point = reply.find('.', reply.find(" moved in "));
    if (rest != ".\r\n" || point == std::string::npos || reply.find(" s, ", point) != point + 4)
        return std::nullopt;
    status.bytes = bytes;
    status.perSecond = perSecond;
    status.limit = limit;
    return status;
}

Server::Options limited(const std::string& rates, std::vector<TestAccount> accounts = {{"bob", "secret"}})
{
    Server::Options options;
    options.limits = TEST_LIMITS + "profile = \"standard\"\n" + rates;
    options.accounts = std::move(accounts);
    return options;
}

// A file of size bytes that differ from one position to the next.
std::string patterned(std::uint64_t size)
{
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    return bytes;
}

// The STATs of a timed run, asked every STAT_EVERY from start until
// STAT_UNTIL_SECONDS have passed; each reply must be a transfer's status.
std::vector<Status> watch_status(StdClient& client, Clock::time_point start)
{
    std::vector<Status> seen;
    while (Clock::now() - start < std::chrono::duration<double>(STAT_UNTIL_SECONDS)) {
        std::this_thread::sleep_for(STAT_EVERY);
        const std::string reply = client.command("STAT");
        const std::optional<Status> status = parse_status(reply);
        EXPECT_TRUE(status.has_value()) << printable(reply);
        if (!status)
            break;
        seen.push_back(*status);
    }
    return seen;
}

// What every STAT of a timed run must show: the limit, and no more bytes
// than the schedule allows (one unit ahead of the rate at most).
void expect_paced(const std::vector<Status>& seen, std::uint64_t rate)
{
    ASSERT_GE(seen.size(), 10u);
    for (const Status& status : seen) {
        EXPECT_EQ(status.limit, rate);
        const double allowed = static_cast<double>(rate) * status.seconds + static_cast<double>(RATE_UNIT);
        EXPECT_LE(static_cast<double>(status.bytes), allowed)
            << status.bytes << " bytes after " << status.seconds << " s";
    }
    // The server's own figure late in the run: not slower than the rate.
    const Status& last = seen.back();
    EXPECT_GE(last.seconds, STAT_UNTIL_SECONDS - 1.0);
    EXPECT_GE(static_cast<double>(last.bytes) / last.seconds, static_cast<double>(rate) * (1 - TOLERANCE))
        << last.bytes << " bytes after " << last.seconds << " s";
}

TEST(TransferRate, ATimedDownloadKeepsToItsRate)
{
    Server server(limited("max_download_rate = " + std::to_string(RATE) + "\n"));
    ASSERT_TRUE(server.started());
    const std::string content = patterned(TIMED_SIZE);
    write_file(server.root_path("ten.bin"), content);
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    DataListener listener;
    ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
    ASSERT_EQ(client.command("RETR ten.bin"), "150 Opening data connection.\r\n");
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    const Clock::time_point start = Clock::now();

    std::string received;
    bool closed = false;
    Clock::time_point ended;
    std::thread reader([&] {
        received.reserve(TIMED_SIZE);
        data->read_stream([&](const char* bytes, std::size_t length) { received.append(bytes, length); }, 60000ms,
                          &closed);
        ended = Clock::now();
    });
    const std::vector<Status> seen = watch_status(client, start);
    reader.join();
    EXPECT_EQ(client.read_reply(60000ms), "226 Transfer complete.\r\n");
    ASSERT_TRUE(closed);
    EXPECT_TRUE(received == content) << received.size() << " bytes";

    expect_paced(seen, RATE);
    // The client saw no more than the rate over the whole download.
    const double seconds = std::chrono::duration<double>(ended - start).count();
    EXPECT_LE(static_cast<double>(TIMED_SIZE) / seconds, static_cast<double>(RATE) * (1 + TOLERANCE))
        << "in " << seconds << " s";
}

TEST(TransferRate, ATimedUploadKeepsToItsRate)
{
    Server server(limited("max_upload_rate = " + std::to_string(RATE) + "\n"));
    ASSERT_TRUE(server.started());
    const std::string content = patterned(TIMED_SIZE);
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.login("bob", "secret"));
    DataListener listener;
    ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
    ASSERT_EQ(client.command("STOR ten.bin"), "150 Opening data connection.\r\n");
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    const Clock::time_point start = Clock::now();

    // The client sends as fast as the server takes, then ends the data.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        sent = data->send_raw(content);
        data->close();
    });
    const std::vector<Status> seen = watch_status(client, start);
    const std::string done = client.read_reply(60000ms);
    const Clock::time_point ended = Clock::now();
    sender.join();
    ASSERT_TRUE(sent.load());
    EXPECT_EQ(done, "226 Transfer complete.\r\n");
    EXPECT_TRUE(read_file(server.root_path("ten.bin")) == content);

    expect_paced(seen, RATE);
    const double seconds = std::chrono::duration<double>(ended - start).count();
    EXPECT_LE(static_cast<double>(TIMED_SIZE) / seconds, static_cast<double>(RATE) * (1 + TOLERANCE))
        << "in " << seconds << " s";
}

// The limits STAT names for each account's download and upload: the
// account's own key where it has one (0 is no limit), the server's where not.
TEST(TransferRate, AnAccountsOwnLimitTakesThePlaceOfTheServers)
{
    struct Row {
        const char* name;
        std::string extra;
        std::uint64_t download;
        std::uint64_t upload;
    };
    const Row rows[] = {
        {"bob", "", 100000, 200000},
        {"fast", "max_download_rate = 3000000\nmax_upload_rate = 400000\n", 3000000, 400000},
        {"free", "max_download_rate = 0\n", 0, 200000},
        {"open", "max_upload_rate = 0\n", 100000, 0},
    };
    std::vector<TestAccount> accounts;
    for (const Row& row : rows)
        accounts.push_back({row.name, "pw", "", row.extra});
    Server server(limited("max_download_rate = 100000\nmax_upload_rate = 200000\n", accounts));
    ASSERT_TRUE(server.started());
    // Larger than any of the limits moves in the moments the test takes.
    write_file(server.root_path("big.bin"), std::string(64u << 20, 'b'));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StdClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login(row.name, "pw"));
        // A reader that takes next to nothing keeps an unlimited download
        // running too.
        DataListener slow("127.0.0.1", 0, 8192);
        ASSERT_EQ(client.port(slow), "200 PORT command successful.\r\n");
        ASSERT_EQ(client.command("RETR big.bin"), "150 Opening data connection.\r\n");
        std::optional<Connection> download = slow.accept();
        ASSERT_TRUE(download.has_value());
        std::optional<Status> status = parse_status(client.command("STAT"));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->limit, row.download);
        ASSERT_TRUE(client.connection().send_raw("ABOR\r\n"));
        EXPECT_EQ(client.read_reply(), "426 Connection closed; transfer aborted.\r\n");
        EXPECT_EQ(client.read_reply(), "226 Abort successful.\r\n");

        DataListener listener;
        ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
        ASSERT_EQ(client.command("STOR up.bin"), "150 Opening data connection.\r\n");
        std::optional<Connection> upload = listener.accept();
        ASSERT_TRUE(upload.has_value());
        ASSERT_TRUE(upload->send_raw("part"));
        status = parse_status(client.command("STAT"));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->limit, row.upload);
        ASSERT_TRUE(client.connection().send_raw("ABOR\r\n"));
        EXPECT_EQ(client.read_reply(), "426 Connection closed; transfer aborted.\r\n");
        EXPECT_EQ(client.read_reply(), "226 Abort successful.\r\n");
        EXPECT_EQ(client.command("QUIT"), "221 Goodbye.\r\n");
    }
}

// At the lowest rate a unit is one page and the pause after it half a
// second: long enough to see what ends it.
class PausedDownload : public ::testing::Test {
protected:
    static constexpr std::size_t PAGE = 4096;

    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        write_file(server.root_path("slow.bin"), std::string(1u << 20, 's'));
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
        ASSERT_EQ(client.port(listener), "200 PORT command successful.\r\n");
        ASSERT_EQ(client.command("RETR slow.bin"), "150 Opening data connection.\r\n");
        data = listener.accept();
        ASSERT_TRUE(data.has_value());
        // The first unit comes at once; then the server pauses.
        EXPECT_EQ(data->read_all(2000ms, PAGE).size(), PAGE);
    }

    Server server{limited("max_download_rate = 8192\n")};
    StdClient client;
    DataListener listener;
    std::optional<Connection> data;
};

// STAT is answered during the pause, not at its end: several STATs in a row
// all find the transfer where the first did. ABOR then cuts it at once.
TEST_F(PausedDownload, StatAndAborAreAnsweredDuringAPause)
{
    std::vector<std::uint64_t> counts;
    for (int i = 0; i < 4; ++i) {
        const std::string reply = client.command("STAT");
        const std::optional<Status> status = parse_status(reply);
        ASSERT_TRUE(status.has_value()) << printable(reply);
        EXPECT_EQ(status->limit, 8192u);
        counts.push_back(status->bytes);
    }
    // A pause may end between two of them, once.
    int changes = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        changes += counts[i] != counts[i - 1] ? 1 : 0;
    EXPECT_LE(changes, 1) << counts[0] << " " << counts[1] << " " << counts[2] << " " << counts[3];

    ASSERT_TRUE(client.connection().send_raw("ABOR\r\n"));
    EXPECT_EQ(client.read_reply(), "426 Connection closed; transfer aborted.\r\n");
    EXPECT_EQ(client.read_reply(), "226 Abort successful.\r\n");
    bool closed = false;
    const std::uint64_t more = data->read_stream([](const char*, std::size_t) {}, 5000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LE(PAGE + more, counts.back() + PAGE);
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
}

// The control connection's close ends the transfer in its pause: the data
// connection closes with nothing more than the unit before it.
TEST_F(PausedDownload, TheControlConnectionsCloseEndsAPause)
{
    client.connection().close();
    bool closed = false;
    const std::uint64_t more = data->read_stream([](const char*, std::size_t) {}, 5000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(more, 0u);
}

} // namespace
