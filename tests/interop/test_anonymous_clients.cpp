// Real clients from Debian logging in anonymously, as they do when given no
// user: curl (anonymous, with its own e-mail text) and lftp (anonymous).
// Each lists and downloads from the anonymous root, uploads a new name into
// the upload folder, and is refused a second upload of that name and a
// listing of the folder, which it must report as a failure, never as an
// empty listing.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kt;

constexpr Millis CLIENT_LIMIT = 30000ms;

struct ClientRun {
    std::optional<int> code;
    std::string output;
};

// Runs a client, bounded in time, with no proxy from the environment; its
// exit code and everything it wrote.
ClientRun run_client(const std::vector<std::string>& args, const TempDir& home)
{
    ClientRun run;
    if (!std::filesystem::exists(args.front())) {
        ADD_FAILURE() << args.front() << " is not installed (scripts/deps.sh installs it)";
        return run;
    }
    Process process;
    const std::vector<std::string> env = {"HOME=" + home.path(), "LC_ALL=C.UTF-8", "no_proxy=*", "ftp_proxy",
                                          "FTP_PROXY", "all_proxy", "ALL_PROXY"};
    if (!process.start(args, env)) {
        ADD_FAILURE() << "could not start " << args.front();
        return run;
    }
    run.code = process.wait_exit(CLIENT_LIMIT);
    if (!run.code) {
        process.signal(SIGKILL);
        (void)process.wait_exit(DEFAULT_TIMEOUT);
        ADD_FAILURE() << args.front() << " was killed after " << CLIENT_LIMIT.count() << " ms";
    }
    for (const std::string& line : process.out_lines())
        run.output += line + "\n";
    for (const std::string& line : process.err_lines())
        run.output += line + "\n";
    return run;
}

class AnonymousClients : public ::testing::Test {
protected:
    AnonymousClients() : server(options()) {}

    static Server::Options options()
    {
        Server::Options options;
        options.limits = TEST_LIMITS + "profile = \"standard\"\n";
        options.folders = {"pub", "pub/incoming"};
        options.tables = "[anonymous]\nroot = \"pub\"\nupload_dir = \"incoming\"\n";
        return options;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        write_file(server.folder("pub") + "/readme.txt", "read me\r\n");
        write_file(server.folder("pub") + "/incoming/theirs.txt", "someone else's\n");
        write_file(local / "mine.txt", "my upload\n");
    }
    [[nodiscard]] std::string url(const std::string& path = "") const
    {
        return "ftp://127.0.0.1:" + std::to_string(server.port()) + "/" + path;
    }
    // What the upload folder holds on disk, and the one upload in it.
    void expect_one_upload() const
    {
        EXPECT_EQ(read_file(server.folder("pub") + "/incoming/mine.txt"), "my upload\n");
        EXPECT_EQ(read_file(server.folder("pub") + "/incoming/theirs.txt"), "someone else's\n");
    }

    Server server;
    TempDir local;
    TempDir home;
};

TEST_F(AnonymousClients, Curl)
{
    const std::vector<std::string> curl = {"/usr/bin/curl", "-q", "-sS", "--max-time", "20", "--connect-timeout", "10"};
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> all = curl;
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    ClientRun listed = run_client(with({"--list-only", url()}), home);
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_EQ(listed.output, "incoming\nreadme.txt\n");
    ClientRun fetched = run_client(with({"-o", local / "readme.txt", url("readme.txt")}), home);
    EXPECT_EQ(fetched.code, 0) << fetched.output;
    EXPECT_EQ(read_file(local / "readme.txt"), "read me\r\n");
    ClientRun put = run_client(with({"-T", local / "mine.txt", url("incoming/")}), home);
    EXPECT_EQ(put.code, 0) << put.output;
    write_file(local / "mine.txt", "changed\n");
    ClientRun again = run_client(with({"-T", local / "mine.txt", url("incoming/")}), home);
    EXPECT_NE(again.code, 0) << "a second upload of the name replaced it";
    ClientRun box = run_client(with({"--list-only", url("incoming/")}), home);
    EXPECT_NE(box.code, 0) << "the upload folder was listed: " << box.output;
    EXPECT_NE(box.output.find("550"), std::string::npos) << box.output;
    ClientRun theirs = run_client(with({"-o", local / "theirs.txt", url("incoming/theirs.txt")}), home);
    EXPECT_NE(theirs.code, 0) << "a file of the upload folder was downloaded";
    expect_one_upload();
}

TEST_F(AnonymousClients, Lftp)
{
    auto lftp = [&](const std::string& commands) {
        const std::string script = "set cmd:fail-exit yes\nset ftp:ssl-allow no\nset net:timeout 10\n"
                                   "set net:max-retries 1\nset cmd:move-background no\n"
                                   "open " + url() + "\n" + commands;
        return run_client({"/usr/bin/lftp", "--norc", "-c", script}, home);
    };
    ClientRun fetched = lftp("cls -1\nget readme.txt -o " + local / "readme.txt" + "\ncd incoming\nput " + local / "mine.txt" +
                       "\n");
    EXPECT_EQ(fetched.code, 0) << fetched.output;
    EXPECT_NE(fetched.output.find("readme.txt"), std::string::npos) << fetched.output;
    EXPECT_EQ(read_file(local / "readme.txt"), "read me\r\n");
    ClientRun box = lftp("cd incoming\ncls -1\n");
    EXPECT_NE(box.code, 0) << "the upload folder was listed: " << box.output;
    EXPECT_NE(box.output.find("550"), std::string::npos) << box.output;
    EXPECT_EQ(box.output.find("theirs.txt"), std::string::npos) << box.output;
    write_file(local / "mine.txt", "changed\n");
    ClientRun again = lftp("cd incoming\nput " + local / "mine.txt" + "\n");
    EXPECT_NE(again.code, 0) << "a second upload of the name replaced it";
    EXPECT_NE(again.output.find("550"), std::string::npos) << again.output;
    expect_one_upload();
}

} // namespace
