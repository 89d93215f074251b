// Uploads against the real server: STOR writes aside and touches the target
// only at its end. However an upload ends (complete, the client resetting or
// vanishing, a full disk, no data connection, the server killed), an existing
// file is either replaced whole or left exactly as it was, a new name keeps
// what arrived, the name stays locked while the upload runs, links are
// followed only inside the root, and no temporary file is left in the folder.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kt;
using namespace kt::reply;
namespace fs = std::filesystem;

std::string pattern(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFFu);
    return bytes;
}

// Every entry of a folder on disk, hidden ones included.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

struct stat stat_of(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// True once the peer has acknowledged the FIN of a socket shut down for
// writing, that is, once its kernel has seen the close.
bool fin_acknowledged(int fd, Millis timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
            return false;
        if (info.tcpi_state != TCP_FIN_WAIT1 && info.tcpi_state != TCP_ESTABLISHED)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

std::unique_ptr<FtpClient> logged_in_client(Server& server)
{
    auto client = std::make_unique<FtpClient>();
    if (!client->connect(server.port()) || !client->login("bob", "secret"))
        return nullptr;
    return client;
}

// ------------------------------------------------------------ how it ends

enum class Ending {
    Complete,         // every byte, then the data connection closed: 226
    ClientReset,      // the data connection reset halfway: 426
    ClientVanished,   // the client's control and data connections closed halfway, as when it is killed
    DiskFull,         // the file system refuses more: 451
    NoDataConnection, // nothing listens at the PORT endpoint: 425
};

struct EndingCase {
    const char* name;
    Ending ending;
    bool existing; // a file of that name is there before the upload
};

void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

class UploadEndings : public ::testing::TestWithParam<EndingCase> {
protected:
    // Far above the old file and a complete upload, far below the upload
    // that fills the disk.
    static constexpr std::uint64_t FILE_SIZE_LIMIT = 300000;
    static constexpr std::size_t HALF = 100000;

    static Server::Options limited()
    {
        Server::Options options;
        options.fileSizeLimit = FILE_SIZE_LIMIT;
        return options;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
        make_dir(target_folder());
        ASSERT_EQ(client.command("CWD up"), DIR_CHANGED);
    }

    [[nodiscard]] std::string target_folder() const { return server.root_path("up"); }
    [[nodiscard]] std::string target() const { return server.root_path("up/target.bin"); }

    Server server{limited()};
    FtpClient client;
};

TEST_P(UploadEndings, AnExistingFileIsReplacedWholeOrNotAtAll)
{
    const EndingCase& c = GetParam();
    const std::string old = pattern(70000, 31);
    struct stat before {};
    if (c.existing) {
        write_file(target(), old);
        ASSERT_EQ(::chmod(target().c_str(), 0640), 0);
        // Another owner, where this test may give one away.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(target().c_str(), 1234, 1235), 0);
        }
        before = stat_of(target());
    }
    const std::string upload = pattern(c.ending == Ending::DiskFull ? 2 * FILE_SIZE_LIMIT : 2 * HALF, 37);

    switch (c.ending) {
    case Ending::Complete:
    case Ending::DiskFull: {
        DataListener listener;
        TransferResult result = send_transfer(client, listener, "STOR target.bin", upload);
        ASSERT_EQ(result.preliminary, OPENING_DATA);
        EXPECT_EQ(result.final, c.ending == Ending::Complete ? TRANSFER_DONE : LOCAL_ERROR);
        break;
    }
    case Ending::ClientReset:
    case Ending::ClientVanished: {
        DataListener listener;
        ASSERT_EQ(client.port(listener), PORT_OK);
        ASSERT_EQ(client.command("STOR target.bin"), OPENING_DATA);
        std::optional<Connection> data = listener.accept();
        ASSERT_TRUE(data.has_value());
        ASSERT_TRUE(data->send_raw(upload.substr(0, HALF)));
        if (c.ending == Ending::ClientReset) {
            data->reset();
            EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);
        } else {
            // A killed client's connections close in the order they were
            // opened, each with an orderly FIN: the data connection's end
            // then looks like the end of the file. The control connection's
            // FIN is made to reach the server first.
            ASSERT_EQ(::shutdown(client.connection().fd(), SHUT_WR), 0);
            ASSERT_TRUE(fin_acknowledged(client.connection().fd(), 5000ms));
            client.connection().close();
            data->close();
            ASSERT_TRUE(server.process().wait_out(
                [](const std::string& line) { return line.find(">> - bob -  disconnected.") != std::string::npos; },
                10000ms));
        }
        break;
    }
    case Ending::NoDataConnection:
        ASSERT_EQ(client.command("PORT " + closed_port_argument()), PORT_OK);
        ASSERT_EQ(client.command("STOR target.bin"), OPENING_DATA);
        EXPECT_EQ(client.read_reply(), CANT_OPEN_DATA);
        break;
    }

    EXPECT_EQ(names_in(target_folder()), std::set<std::string>{"target.bin"});
    const std::string now = read_file(target());
    const struct stat after = stat_of(target());
    if (c.ending == Ending::Complete) {
        EXPECT_TRUE(now == upload);
        if (c.existing) {
            EXPECT_EQ(after.st_mode & 07777, 0640u);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        } else {
            EXPECT_EQ(after.st_mode & 07777, 0666u & ~current_umask());
        }
    } else if (c.existing) {
        // Exactly as it was: the same file, contents, size and bits.
        EXPECT_TRUE(now == old);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else if (c.ending == Ending::DiskFull) {
        EXPECT_TRUE(now == upload.substr(0, FILE_SIZE_LIMIT));
    } else if (c.ending == Ending::ClientReset || c.ending == Ending::ClientVanished) {
        // What arrived before the end; a reset may drop what had not been
        // read yet, and the server stops reading once the control
        // connection has closed.
        EXPECT_LE(now.size(), HALF);
        EXPECT_TRUE(now == upload.substr(0, now.size()));
    } else {
        EXPECT_TRUE(now.empty());
    }

    // Whatever the ending, the name is free again.
    std::unique_ptr<FtpClient> next =
        c.ending == Ending::ClientVanished ? logged_in_client(server) : std::make_unique<FtpClient>(std::move(client));
    ASSERT_NE(next, nullptr);
    DataListener again;
    EXPECT_EQ(send_transfer(*next, again, "STOR \\up\\target.bin", "again").final, TRANSFER_DONE);
    EXPECT_EQ(read_file(target()), "again");
    EXPECT_EQ(names_in(target_folder()), std::set<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadEndings,
    ::testing::Values(EndingCase{"CompleteOverAFile", Ending::Complete, true},
                      EndingCase{"CompleteNewName", Ending::Complete, false},
                      EndingCase{"ResetOverAFile", Ending::ClientReset, true},
                      EndingCase{"ResetNewName", Ending::ClientReset, false},
                      EndingCase{"VanishedOverAFile", Ending::ClientVanished, true},
                      EndingCase{"VanishedNewName", Ending::ClientVanished, false},
                      EndingCase{"DiskFullOverAFile", Ending::DiskFull, true},
                      EndingCase{"DiskFullNewName", Ending::DiskFull, false},
                      EndingCase{"NoDataConnectionOverAFile", Ending::NoDataConnection, true},
                      EndingCase{"NoDataConnectionNewName", Ending::NoDataConnection, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ------------------------------------------------------ while it runs

class RunningUpload : public LoggedInTest, public ::testing::WithParamInterface<bool> {};

// The old file stays whole and readable from outside, the listing shows
// nothing but what was there, and every other session is refused the name,
// also through a link and as a new directory; a refused STOR leaves nothing.
TEST_P(RunningUpload, HoldsTheNameAndLeavesTheOldFileWhole)
{
    const bool existing = GetParam();
    make_dir(at("up"));
    if (existing)
        write_file(at("up/f.txt"), "the old contents");
    ASSERT_EQ(::symlink("f.txt", at("up/alias").c_str()), 0);
    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    ASSERT_EQ(client.command("STOR up\\f.txt"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->send_raw("first half, "));

    std::unique_ptr<FtpClient> other = logged_in_client(server);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->command("CWD up"), DIR_CHANGED);
    DataListener otherListener;
    ASSERT_EQ(other->port(otherListener), PORT_OK);
    EXPECT_EQ(other->command("RETR f.txt"), FILE_FAILED);
    EXPECT_EQ(other->command("STOR f.txt"), FILE_FAILED);
    EXPECT_EQ(other->command("STOR alias"), FILE_FAILED);
    EXPECT_EQ(other->command("STOR \\up\\f.txt"), FILE_FAILED);
    EXPECT_EQ(other->command("DELE f.txt"), FILE_FAILED);
    EXPECT_EQ(other->command("MKD f.txt"), DIR_FAILED);
    EXPECT_FALSE(otherListener.accept(100ms).has_value());
    if (existing)
        EXPECT_EQ(read_file(at("up/f.txt")), "the old contents");
    else
        EXPECT_FALSE(exists(at("up/f.txt")));
    TransferResult listing = receive_data(*other, otherListener, "LIST");
    EXPECT_EQ(listing.final, TRANSFER_DONE);
    EXPECT_EQ(listing.data, existing ? "d..\n\rfalias\n\rff.txt\n\r" : "d..\n\rfalias\n\r");

    ASSERT_TRUE(data->send_raw("second half"));
    data->close();
    EXPECT_EQ(client.read_reply(), TRANSFER_DONE);
    EXPECT_EQ(read_file(at("up/f.txt")), "first half, second half");
    EXPECT_EQ(names_in(at("up")), (std::set<std::string>{"alias", "f.txt"}));
    EXPECT_TRUE(fs::is_symlink(at("up/alias")));
    EXPECT_EQ(send_transfer(*other, otherListener, "STOR alias", "through the link").final, TRANSFER_DONE);
    EXPECT_EQ(read_file(at("up/f.txt")), "through the link");
    EXPECT_EQ(other->command("DELE f.txt"), FILE_DELETED);
}

INSTANTIATE_TEST_SUITE_P(Names, RunningUpload, ::testing::Values(true, false),
                         [](const auto& testInfo) { return std::string(testInfo.param ? "OverAFile" : "NewName"); });

// A download holds the file: an upload over it is refused before anything is
// written, and the download goes on with the old contents to the end.
TEST_F(LoggedInTest, AnUploadOverAFileBeingReadIsRefusedAndLeavesNothing)
{
    const std::string content = pattern(32u << 20, 41);
    write_file(at("read.bin"), content);
    DataListener slow("127.0.0.1", 0, 64 * 1024);
    ASSERT_EQ(client.port(slow), PORT_OK);
    ASSERT_EQ(client.command("RETR read.bin"), OPENING_DATA);
    std::optional<Connection> data = slow.accept();
    ASSERT_TRUE(data.has_value());

    std::unique_ptr<FtpClient> other = logged_in_client(server);
    ASSERT_NE(other, nullptr);
    DataListener otherListener;
    ASSERT_EQ(other->port(otherListener), PORT_OK);
    EXPECT_EQ(other->command("STOR read.bin"), FILE_FAILED);
    EXPECT_FALSE(otherListener.accept(100ms).has_value());
    EXPECT_EQ(names_in(server.root()), std::set<std::string>{"read.bin"});

    EXPECT_TRUE(data->read_all(60000ms) == content);
    EXPECT_EQ(client.read_reply(), TRANSFER_DONE);
    EXPECT_TRUE(read_file(at("read.bin")) == content);
}

// The server stopping in the middle of an upload is no end of the file.
TEST(UploadStops, AServerStoppedMidUploadKeepsTheOldFile)
{
    Server server;
    ASSERT_TRUE(server.started());
    write_file(server.root_path("old.bin"), "the old contents");
    std::unique_ptr<FtpClient> client = logged_in_client(server);
    ASSERT_NE(client, nullptr);
    DataListener listener;
    ASSERT_EQ(client->port(listener), PORT_OK);
    ASSERT_EQ(client->command("STOR old.bin"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->send_raw(pattern(1u << 20, 43)));
    EXPECT_EQ(server.stop(10000ms), 0);
    EXPECT_EQ(read_file(server.root_path("old.bin")), "the old contents");
    EXPECT_EQ(names_in(server.root()), std::set<std::string>{"old.bin"});
}

// Killed outright mid-upload, the server leaves neither a half-written
// replacement nor a half-written new file, nor any temporary one.
TEST(UploadStops, AServerKilledMidUploadLeavesNoTrace)
{
    Server server;
    ASSERT_TRUE(server.started());
    write_file(server.root_path("old.bin"), "the old contents");
    std::vector<std::unique_ptr<FtpClient>> clients;
    std::vector<std::unique_ptr<DataListener>> listeners;
    std::vector<Connection> uploads;
    for (const char* name : {"old.bin", "fresh.bin"}) {
        clients.push_back(logged_in_client(server));
        ASSERT_NE(clients.back(), nullptr);
        listeners.push_back(std::make_unique<DataListener>());
        ASSERT_EQ(clients.back()->port(*listeners.back()), PORT_OK);
        ASSERT_EQ(clients.back()->command(std::string("STOR ") + name), OPENING_DATA);
        std::optional<Connection> data = listeners.back()->accept();
        ASSERT_TRUE(data.has_value());
        ASSERT_TRUE(data->send_raw(pattern(1u << 20, 47)));
        uploads.push_back(std::move(*data));
    }
    // Both uploads have their files open beneath the root.
    const std::string root = fs::canonical(server.root()).string() + "/";
    const std::string fds = "/proc/" + std::to_string(server.process().pid()) + "/fd";
    auto open_beneath_root = [&] {
        int count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(fds)) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error).string().rfind(root, 0) == 0)
                ++count;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_beneath_root() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(open_beneath_root(), 2);

    server.process().signal(SIGKILL);
    EXPECT_EQ(server.stop(), -SIGKILL);
    EXPECT_EQ(read_file(server.root_path("old.bin")), "the old contents");
    EXPECT_EQ(names_in(server.root()), std::set<std::string>{"old.bin"});
}

// ------------------------------------------------------------------ links

struct LinkCase {
    const char* name;
    // Links made in the folder up/ (name, text), the first one uploaded to.
    std::vector<std::pair<std::string, std::string>> links;
    bool accepted;
    // Where an accepted upload lands, relative to the root.
    std::string landsIn;
};

void PrintTo(const LinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class UploadLinks : public LoggedInTest, public ::testing::WithParamInterface<LinkCase> {};

// A link in the last component is followed while it stays inside the root,
// and the file it leads to is what the upload replaces or creates; the link
// itself stays. A link that leads out is refused, and nothing is written
// anywhere.
TEST_P(UploadLinks, AreFollowedOnlyInsideTheRoot)
{
    const LinkCase& c = GetParam();
    const std::string outside = fs::path(server.root()).parent_path().string();
    make_dir(at("up"));
    make_dir(at("real"));
    write_file(at("real/f.txt"), "inside, old");
    write_file(outside + "/outside.txt", "outside, old");
    for (const auto& [name, text] : c.links) {
        const std::string linkText = text.rfind("OUTSIDE/", 0) == 0 ? outside + text.substr(7) : text;
        ASSERT_EQ(::symlink(linkText.c_str(), at("up/" + name).c_str()), 0);
    }
    const auto outsideBefore = names_in(outside);

    DataListener listener;
    TransferResult result = send_transfer(client, listener, "STOR up\\" + c.links.front().first, "new contents");
    if (c.accepted) {
        EXPECT_EQ(result.final, TRANSFER_DONE);
        EXPECT_EQ(read_file(at(c.landsIn)), "new contents");
    } else {
        EXPECT_EQ(result.preliminary, FILE_FAILED);
        EXPECT_FALSE(result.connected);
    }
    for (const auto& link : c.links)
        EXPECT_TRUE(fs::is_symlink(at("up/" + link.first))) << link.first;
    std::set<std::string> inUp;
    for (const auto& link : c.links)
        inUp.insert(link.first);
    EXPECT_EQ(names_in(at("up")), inUp);
    std::set<std::string> inReal{"f.txt"};
    if (c.accepted && c.landsIn != "real/f.txt")
        inReal.insert(fs::path(c.landsIn).filename().string());
    EXPECT_EQ(names_in(at("real")), inReal);
    if (!c.accepted || c.landsIn != "real/f.txt") {
        EXPECT_EQ(read_file(at("real/f.txt")), "inside, old");
    }
    EXPECT_EQ(read_file(outside + "/outside.txt"), "outside, old");
    EXPECT_EQ(names_in(outside), outsideBefore);
    EXPECT_EQ(client.command("PWD"), current_dir("\\"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadLinks,
    ::testing::Values(LinkCase{"ToAFileInside", {{"l", "../real/f.txt"}}, true, "real/f.txt"},
                      LinkCase{"ToANewNameInside", {{"l", "../real/n.txt"}}, true, "real/n.txt"},
                      LinkCase{"ChainInside", {{"l", "l2"}, {"l2", "../real/f.txt"}}, true, "real/f.txt"},
                      LinkCase{"ThroughALinkedFolder", {{"l", "../up/d/f.txt"}, {"d", "../real"}}, true,
                               "real/f.txt"},
                      LinkCase{"OutOfTheRoot", {{"l", "../../outside.txt"}}, false, ""},
                      LinkCase{"ToANewNameOutside", {{"l", "../../new-outside.txt"}}, false, ""},
                      LinkCase{"AbsoluteOut", {{"l", "OUTSIDE/outside.txt"}}, false, ""},
                      LinkCase{"ChainOut", {{"l", "l2"}, {"l2", "../../outside.txt"}}, false, ""},
                      LinkCase{"ToAFolderInside", {{"l", "../real"}}, false, ""},
                      LinkCase{"Loop", {{"l", "l"}}, false, ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
