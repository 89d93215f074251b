// The slot table at its size: many sessions at once, each with what it
// needs (its events, its thread, its shares, its transfer buffer, its
// descriptors), through the real server over loopback.
#include "ftp_test_support.h"
#include "expected_replies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kt;

const std::string STANDARD = "profile = \"standard\"\n";

// Bytes that differ from client to client and from place to place.
std::string payload(int client, std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(client);
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_file_limits(int pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

std::unique_ptr<FtpClient> client_for(bool standard)
{
    if (standard)
        return std::make_unique<StdClient>();
    return std::make_unique<FtpClient>();
}

struct UploadRun {
    const char* name;
    bool standard;
    int clients;
    friend void PrintTo(const UploadRun& run, std::ostream* os) { *os << run.name; }
};

class ConcurrentUploads : public ::testing::TestWithParam<UploadRun> {};

// Every client replaces a file of its own at the same time as all the
// others: each upload holds three shares (the name, the file it replaces,
// its temporary file) and a transfer buffer from its 150 to its end. All of
// them start before any of them sends a byte, and every file ends up as its
// client sent it, with no temporary file left.
TEST_P(ConcurrentUploads, AllReplaceTheirFilesByteForByte)
{
    const UploadRun& run = GetParam();
    Server::Options options;
    options.limits = TEST_LIMITS + (run.standard ? STANDARD : "") + "max_clients = " +
                     std::to_string(run.clients) + "\n";
    Server server(options);
    ASSERT_TRUE(server.started());

    const auto n = static_cast<std::size_t>(run.clients);
    std::vector<std::unique_ptr<FtpClient>> clients;
    std::vector<std::unique_ptr<DataListener>> listeners;
    std::vector<Connection> data(n);
    std::vector<std::string> uploads;
    for (int i = 0; i < run.clients; ++i) {
        const std::string name = "file" + std::to_string(i) + ".bin";
        write_file(server.root_path(name), "the old content of " + name);
        uploads.push_back(payload(i, 65536 + static_cast<std::size_t>(i) * 997));
    }
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        clients.push_back(client_for(run.standard));
        FtpClient& client = *clients.back();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
        if (run.standard) {
            ASSERT_EQ(client.command("TYPE I").substr(0, 4), "200 ");
        }
        listeners.push_back(std::make_unique<DataListener>());
        ASSERT_TRUE(listeners.back()->listening());
        ASSERT_EQ(client.port(*listeners.back()).substr(0, 4), "200 ");
    }
    // Every upload begins, and holds what it holds, before any ends.
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        FtpClient& client = *clients[i];
        ASSERT_TRUE(client.connection().send_raw("STOR file" + std::to_string(i) + ".bin\r\n"));
        const std::string preliminary = client.read_reply();
        ASSERT_EQ(preliminary.substr(0, 4), "150 ") << printable(preliminary);
        std::optional<Connection> accepted = listeners[i]->accept();
        ASSERT_TRUE(accepted.has_value());
        data[i] = std::move(*accepted);
    }
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(data[i].send_raw(uploads[i])) << "client " << i;
        data[i].close();
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::string final = clients[i]->read_reply();
        EXPECT_EQ(final.substr(0, 4), "226 ") << "client " << i << ": " << printable(final);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = "file" + std::to_string(i) + ".bin";
        EXPECT_TRUE(read_file(server.root_path(name)) == uploads[i]) << name << " is not what its client sent";
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(server.root()))
        ++entries;
    EXPECT_EQ(entries, n) << "a temporary file was left behind";
    for (auto& client : clients)
        EXPECT_EQ(client->command("QUIT").substr(0, 4), "221 ");
}

INSTANTIATE_TEST_SUITE_P(Runs, ConcurrentUploads,
                         ::testing::Values(UploadRun{"Classic64", false, 64}, UploadRun{"Standard200", true, 200}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// max_clients = 1000 is taken, and sessions far beyond 64 are served at once:
// 200 logged in together, each answered in turn while all are open. The
// server starts with a soft descriptor limit too low for them and raises it
// to the hard limit itself.
TEST(SlotTable, TwoHundredSessionsAreServedAtOnce)
{
    constexpr int SESSIONS = 200;
    Server::Options options;
    options.limits = TEST_LIMITS + "max_clients = 1000\n";
    options.openFileSoftLimit = 256;
    Server server(options);
    ASSERT_TRUE(server.started());
    const auto [soft, hard] = open_file_limits(server.process().pid());
    EXPECT_EQ(soft, hard) << "the soft limit was not raised";

    std::vector<FtpClient> clients(SESSIONS);
    for (int i = 0; i < SESSIONS; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_TRUE(clients[static_cast<std::size_t>(i)].connect(server.port()));
        ASSERT_EQ(clients[static_cast<std::size_t>(i)].banner(), reply::BANNER);
        ASSERT_TRUE(clients[static_cast<std::size_t>(i)].login("bob", "secret"));
    }
    EXPECT_TRUE(server.process().wait_out_line("Users Number = 200: Max = 1000"));
    // Every session still answers, the first as well as the last.
    for (int i = 0; i < SESSIONS; ++i)
        EXPECT_EQ(clients[static_cast<std::size_t>(i)].command("PWD"), reply::current_dir("\\")) << "client " << i;
    for (FtpClient& client : clients)
        EXPECT_EQ(client.command("QUIT"), reply::GOOD_BYE);
}

// A hard limit too low for max_clients is told at start, on one line that
// says what to raise; the server serves what it can.
TEST(SlotTable, ADescriptorLimitTooLowForMaxClientsIsTold)
{
    Server::Options options;
    options.limits = TEST_LIMITS + "max_clients = 1000\n";
    options.openFileLimit = 200;
    Server server(options);
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(server.process().wait_err_line("kavlune-ftpd: max_clients = 1000 may need 10064 open files, but the "
                                               "process may open 200 (LimitNOFILE= of the service, ulimit -n of a "
                                               "shell)"));
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.login("bob", "secret"));
    EXPECT_EQ(client.command("QUIT"), reply::GOOD_BYE);
}

} // namespace
