// The program's choice between the operator window and the console, and how
// the windowed program ends, against the real binary. The window runs on
// Qt's offscreen platform, so these tests need no display.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace kt;

const std::string BANNER = "220 Kavlune Ftp-Server(v.0.5r) on line. Ready to execute You commands...\n\r";
const std::string GOOD_BYE = "221 Good bye.\n\r";
// A display name no X server answers to.
const std::string NO_SUCH_DISPLAY = "DISPLAY=:kavlune-no-display";

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// A settings file for a free port under a temporary root.
struct ServerFiles {
    TempDir dir;
    int port = free_port();
    std::string settings = dir / "s.toml";
    explicit ServerFiles(int usePort = 0)
    {
        if (usePort != 0)
            port = usePort;
        make_dir(dir / "root");
        write_file(settings, settings_text(port, dir / "root", {{"bob", "secret"}}));
    }
};

// Connects until the server answers with its banner (the window mode prints
// no log line to wait for).
bool wait_for_banner(int port, FtpClient* client, Millis timeout = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client->connect(port))
            return client->banner() == BANNER;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// True once the process runs the server and holds a socket: the server's
// start has begun, after the stop signals were installed. Between fork and
// exec the child is still a copy of the test, with the test's own sockets.
bool holds_a_socket(int pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (std::filesystem::read_symlink(proc + "/exe", ec) != std::filesystem::canonical(server_binary(), ec))
        return false;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string().rfind("socket:", 0) == 0)
            return true;
    }
    return false;
}

struct ModeCase {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool windowed;
};

class ModeChoice : public ::testing::TestWithParam<ModeCase> {};

// The console prints the log on standard output; the window keeps it in its
// list. Either way the same server answers, and SIGTERM ends it with 0.
TEST_P(ModeChoice, ServesInTheChosenMode)
{
    const ModeCase& c = GetParam();
    ServerFiles files;
    Process server;
    std::vector<std::string> args = {server_binary(), "--config", files.settings};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(server.start(args, c.env));
    FtpClient client;
    ASSERT_TRUE(wait_for_banner(files.port, &client));
    EXPECT_EQ(client.command("QUIT"), GOOD_BYE);
    EXPECT_TRUE(client.connection().closed_by_peer());
    if (c.windowed) {
        // Nothing of the log reaches standard output.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(server.out_lines().empty()) << server.out_lines().front();
    } else {
        EXPECT_TRUE(server.wait_out([](const std::string& l) { return l == "221 Good bye."; }));
        EXPECT_TRUE(starts_with(server.out_lines().at(0), "Server Started at Time:"));
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    Connection probe;
    EXPECT_FALSE(probe.connect(files.port)) << "the port is still open";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeChoice,
    ::testing::Values(
        ModeCase{"DisplaySet", {"DISPLAY=:kavlune-test", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}, {}, true},
        ModeCase{"WaylandDisplaySet",
                 {"DISPLAY", "WAYLAND_DISPLAY=kavlune-test", "QT_QPA_PLATFORM=offscreen"},
                 {},
                 true},
        ModeCase{"HeadlessDespiteADisplay",
                 {"DISPLAY=:kavlune-test", "QT_QPA_PLATFORM=offscreen"},
                 {"--headless"},
                 false},
        ModeCase{"NoDisplay", {"DISPLAY", "WAYLAND_DISPLAY"}, {}, false},
        ModeCase{"EmptyDisplay", {"DISPLAY=", "WAYLAND_DISPLAY="}, {}, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The port is taken: the window shows the 'bind' box and waits for the
// operator. A stop signal closes the box and ends the program with 0.
TEST(WindowMode, SigtermWithAnErrorBoxOpenEndsWithZero)
{
    DataListener holder;
    ServerFiles files(holder.port());
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--config", files.settings},
                             {"DISPLAY=:kavlune-test", "QT_QPA_PLATFORM=offscreen"}));
    const auto deadline = std::chrono::steady_clock::now() + 10000ms;
    while (!holds_a_socket(server.pid()) && server.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(holds_a_socket(server.pid())) << "the server never began to start";
    // Whoever started it reads why on standard error while the box is up.
    EXPECT_TRUE(server.wait_err_line("kavlune-ftpd: cannot listen on 127.0.0.1 port " +
                                     std::to_string(holder.port()) +
                                     ": Address already in use (another server listens there)"));
    // The 'bind' box is open now or about to be; it waits for the operator.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(server.running()) << "it must wait for the operator, not end";
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

// Nobody closes the error boxes here. Failing LISTs from more clients than
// there are slots are each answered 425 at once, every session ends, and a
// client after them is served instead of refused.
TEST(WindowMode, ErrorBoxesNobodyClosesHoldNoSession)
{
    ServerFiles files;
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--config", files.settings},
                             {"DISPLAY=:kavlune-test", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}));
    FtpClient first;
    ASSERT_TRUE(wait_for_banner(files.port, &first));
    EXPECT_EQ(first.command("QUIT"), GOOD_BYE);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        FtpClient client;
        ASSERT_TRUE(client.connect(files.port));
        ASSERT_EQ(client.banner(), BANNER);
        ASSERT_TRUE(client.login("bob", "secret"));
        // No PORT: the data connection cannot be made.
        EXPECT_EQ(client.command("LIST", 3000ms), "150 Creating data stream.\n\r");
        ASSERT_EQ(client.read_reply(3000ms), "425 Can't open data connection.\n\r");
        EXPECT_EQ(client.command("QUIT", 3000ms), GOOD_BYE);
        EXPECT_TRUE(client.connection().closed_by_peer(3000ms));
    }
    FtpClient after;
    EXPECT_TRUE(wait_for_banner(files.port, &after, 3000ms)) << printable(after.banner());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

// The display goes away under a running server (Qt's X11 platform then
// ends the process from inside its event loop): the sessions are stopped,
// the listener closed, and the program ends with 1 instead of hanging.
TEST(WindowMode, LosingTheDisplayEndsTheProgramWithOne)
{
    const std::string xvfb = "/usr/bin/Xvfb";
    ASSERT_TRUE(std::filesystem::exists(xvfb)) << "scripts/deps.sh installs the xvfb package";
    // Xvfb picks a free display number and writes it on its standard output.
    Process display;
    ASSERT_TRUE(display.start({xvfb, "-displayfd", "1", "-nolisten", "tcp"}));
    ASSERT_TRUE(display.wait_out_count(1, 10000ms)) << "Xvfb did not start";
    const std::string number = display.out_lines().at(0);

    // libxkbcommon-x11 hands strndup a counted name that does not end in a
    // NUL; the sanitizer build's strict string checks (scripts/test.sh) take
    // that for an overflow inside the library. Not for this server, then.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        "ASAN_OPTIONS=" + std::string(inherited != nullptr ? inherited : "") + ":strict_string_checks=0";
    ServerFiles files;
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--config", files.settings},
                             {"DISPLAY=:" + number, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb", asanOptions}));
    FtpClient client;
    ASSERT_TRUE(wait_for_banner(files.port, &client));
    ASSERT_TRUE(client.login("bob", "secret"));

    display.signal(SIGKILL);
    EXPECT_TRUE(display.wait_exit().has_value());
    EXPECT_EQ(server.wait_exit(10000ms), 1) << "the server outlived its display";
    EXPECT_TRUE(client.connection().closed_by_peer(1000ms));
    Connection probe;
    EXPECT_FALSE(probe.connect(files.port)) << "the port is still open";
}

// No display can be opened: the program says so and ends with 1 before any
// socket is opened (a listener would have met the holder's port and shown a
// box, which nobody closes here).
TEST(WindowMode, AWindowThatCannotBeCreatedEndsTheProgramWithOne)
{
    DataListener holder;
    ServerFiles files(holder.port());
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--config", files.settings},
                             {NO_SUCH_DISPLAY, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"}));
    EXPECT_EQ(server.wait_exit(10000ms), 1);
    bool said = false;
    for (const std::string& line : server.err_lines()) {
        said = said || starts_with(line, "kavlune-ftpd: the operator window cannot be created:");
        EXPECT_EQ(line.find("Windows Socket Error"), std::string::npos) << line;
    }
    EXPECT_TRUE(said);
    EXPECT_TRUE(server.out_lines().empty());
}

} // namespace
