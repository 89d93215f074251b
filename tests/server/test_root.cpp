// The root directory at server start: it is opened before anything else, and
// a root that cannot be opened ends the console server before any socket
// exists, with one line on standard error that names the root and the reason.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace kt;

// The settings check has found the root a directory, so the open can only
// fail for a reason of the moment. The one that can be made on purpose, for
// every user (root included, whom permissions do not stop): no descriptor is
// left for it. With a limit of four the settings file still fits beside the
// standard streams; then Qt's event loop takes the fourth for its wake-ups.
TEST(ServerStart, ARootThatCannotBeOpenedEndsTheConsoleServerWithOne)
{
    // The window's test of the same start (RootBox in
    // tests/app/test_error_boxes.cpp) runs in every build.
    if (TYPE_CHECKS_NEED_DESCRIPTORS)
        GTEST_SKIP() << "this build's type checks need descriptors of their own";
    TempDir dir;
    make_dir(dir / "root");
    const int port = free_port();
    write_file(dir / "s.toml", settings_text(port, dir / "root", {{"bob", "secret"}}));
    Process server;
    server.limit_open_files(4);
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", dir / "s.toml"}));
    EXPECT_EQ(server.wait_exit(), 1);
    const std::vector<std::string> expected = {"kavlune-ftpd: the root directory " + dir / "root" +
                                               " cannot be opened: " + std::strerror(EMFILE)};
    EXPECT_EQ(server.err_lines(), expected);
    // Neither the start line nor the line that says where it listens: the
    // start ended before any socket was made.
    EXPECT_TRUE(server.out_lines().empty()) << "no start line without a root: " << server.out_lines().front();
}

} // namespace
