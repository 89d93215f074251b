// Running as a service: SIGHUP reloads the accounts while sessions are open,
// a reload of bad settings keeps the old accounts, and the service manager
// hears READY, RELOADING and STOPPING on its notification socket.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

namespace {

using namespace kt;

constexpr Millis ARGON2_BOUND = 30000ms;

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Runs one of the account commands on the server's settings file.
int account_command(const Server& server, const std::vector<std::string>& command, const std::string& stdinText = "")
{
    std::vector<std::string> args = {server_binary(), "--config", server.settings_path()};
    args.insert(args.end(), command.begin(), command.end());
    Process process;
    if (!process.start(args, {}, stdinText))
        return -1;
    return process.wait_exit(ARGON2_BOUND).value_or(-1);
}

// Sends SIGHUP and waits for the reload's log line; its index, or nullopt.
std::optional<std::size_t> reload(Server& server, const std::string& expectedTail)
{
    const std::size_t from = server.process().out_lines().size();
    server.process().signal(SIGHUP);
    return server.process().wait_out(
        [&](const std::string& line) {
            return (starts_with(line, "Accounts Reloaded at Time:") || starts_with(line, "Reload Refused at Time:")) &&
                   line.size() >= expectedTail.size() &&
                   line.compare(line.size() - expectedTail.size(), expectedTail.size(), expectedTail) == 0;
        },
        ARGON2_BOUND, from);
}

TEST(Reload, SessionsCarryOnAndTheNextPassSeesTheNewAccounts)
{
    Server server;
    ASSERT_TRUE(server.started());
    FtpClient bob;
    ASSERT_TRUE(bob.connect(server.port()));
    ASSERT_TRUE(bob.login("bob", "secret"));
    // Carol's name is given before her account exists, her password after.
    FtpClient carol;
    ASSERT_TRUE(carol.connect(server.port()));
    ASSERT_EQ(carol.command("USER carol"), reply::PASSWORD_EXPECTED);

    ASSERT_EQ(account_command(server, {"--add-account", "carol"}, "carol's pw\n"), 0);
    ASSERT_EQ(account_command(server, {"--remove-account", "bob"}), 0);
    ASSERT_TRUE(reload(server, ": Accounts = 1"));

    EXPECT_EQ(bob.command("PWD"), reply::current_dir("\\")) << "a logged-in session is not dropped";
    EXPECT_EQ(carol.command("PASS carol's pw", ARGON2_BOUND), reply::LOGGED_IN);
    FtpClient bobAgain;
    ASSERT_TRUE(bobAgain.connect(server.port()));
    ASSERT_EQ(bobAgain.command("USER bob"), reply::PASSWORD_EXPECTED);
    EXPECT_EQ(bobAgain.command("PASS secret", ARGON2_BOUND), reply::REFUSED);
    EXPECT_EQ(bob.command("QUIT"), reply::GOOD_BYE);
}

TEST(Reload, BadSettingsKeepTheAccountsInPlace)
{
    Server server;
    ASSERT_TRUE(server.started());
    const std::string good = read_file(server.settings_path());
    write_file(server.settings_path(), "prot = 21\n" + good);
    ASSERT_TRUE(reload(server, server.settings_path() + ": prot: unknown key"));
    EXPECT_TRUE(server.process().running());
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.login("bob", "secret"));
}

// The anonymous access the server started with stays through a reload, so
// a new list with an account of one of its names, which could never log in,
// is refused even when the file no longer has [anonymous].
TEST(Reload, AnAccountNamedAsTheRunningAnonymousLoginIsRefused)
{
    Server::Options options;
    options.limits = TEST_LIMITS + "profile = \"standard\"\n";
    options.folders = {"pub"};
    options.tables = "[anonymous]\nroot = \"pub\"\n";
    Server server(options);
    ASSERT_TRUE(server.started());
    write_file(server.settings_path(),
               settings_text(server.port(), server.root(), {{"bob", "secret"}, {"ftp", "pw"}}, "127.0.0.1",
                             options.limits));
    ASSERT_TRUE(reload(server, server.settings_path() +
                                   ": \"ftp\" is a name of the anonymous login ([anonymous]): give the account "
                                   "another name"));
    StdClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.command("USER ftp"), "331 Password required.\r\n");
    EXPECT_EQ(client.command("PASS guest@example.com"), "230 Login successful.\r\n");
}

TEST(Reload, ReloadsWhileClientsLogInLeaveNoSessionWithoutItsList)
{
    // Logins read the list while reloads replace it, over and over; any
    // list freed while in use shows in the sanitizer build.
    Server server;
    ASSERT_TRUE(server.started());
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            server.process().signal(SIGHUP);
            std::this_thread::sleep_for(5ms);
        }
    });
    int loggedIn = 0;
    for (int i = 0; i < 6; ++i) {
        FtpClient client;
        if (client.connect(server.port()) && client.command("USER bob") == reply::PASSWORD_EXPECTED &&
            client.command("PASS secret", ARGON2_BOUND) == reply::LOGGED_IN)
            ++loggedIn;
    }
    done = true;
    reloader.join();
    EXPECT_EQ(loggedIn, 6);
    EXPECT_TRUE(server.process().running());
}

// ---------------------------------------------------------------- the service manager

// The service manager's end of the notification socket.
class NotifySocket {
public:
    // A socket file at path, or an abstract socket when path begins with "@".
    explicit NotifySocket(const std::string& path) : name_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (path[0] == '@')
            address.sun_path[0] = '\0';
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] std::string environment() const { return "NOTIFY_SOCKET=" + name_; }
    // The next datagram, or "" when none comes in time.
    std::string next(Millis timeout = DEFAULT_TIMEOUT)
    {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0)
            return "";
        char buffer[4096];
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : "";
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

class ServiceManager : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceManager, HearsReadyReloadingAndStopping)
{
    TempDir dir;
    const bool abstract = GetParam();
    NotifySocket manager(abstract ? "@kavlune-test-" + std::to_string(::getpid()) : dir / "notify");
    ASSERT_TRUE(manager.bound());
    Server::Options options;
    options.extraEnv = {manager.environment()};
    Server server(options);
    ASSERT_TRUE(server.started());

    const std::string ready = "READY=1\nSTATUS=Listening on port " + std::to_string(server.port());
    EXPECT_EQ(manager.next(), ready);
    // Ready means ready: a client is served at once.
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.banner(), reply::BANNER);

    server.process().signal(SIGHUP);
    EXPECT_EQ(manager.next(), "RELOADING=1");
    EXPECT_EQ(manager.next(ARGON2_BOUND), ready);

    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

INSTANTIATE_TEST_SUITE_P(Sockets, ServiceManager, ::testing::Values(false, true),
                         [](const auto& testInfo) { return testInfo.param ? "Abstract" : "SocketFile"; });

TEST(ServiceManager, ASettingsErrorNeverReportsReady)
{
    TempDir dir;
    NotifySocket manager(dir / "notify");
    ASSERT_TRUE(manager.bound());
    write_file(dir / "bad.toml", "prot = 21\n");
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", dir / "bad.toml"}, {manager.environment()}));
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_EQ(manager.next(100ms), "");
}

} // namespace
