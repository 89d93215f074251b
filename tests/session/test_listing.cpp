// LIST against the real server: the lines, byte for byte and in name order,
// at the root and in subdirectories, what counts as a directory, the copy of
// every line in the log, and a client that leaves before the end.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kt;
using namespace kt::reply;

class Listing : public LoggedInTest {
protected:
    // The listing's bytes, checking that it ended with 226.
    std::string list(const std::string& command = "LIST")
    {
        DataListener listener;
        TransferResult result = receive_transfer(client, listener, command);
        EXPECT_EQ(result.preliminary, OPENING_DATA);
        EXPECT_TRUE(result.connected);
        EXPECT_EQ(result.final, TRANSFER_DONE);
        return result.data;
    }
};

TEST_F(Listing, AnEmptyRootSendsNoLine)
{
    EXPECT_EQ(list(), "");
}

TEST_F(Listing, RootEntriesInByteOrderWithTheirTypeLetter)
{
    write_file(at("a.txt"), "a");
    write_file(at("B.txt"), "b");
    write_file(at("zeta"), "");
    write_file(at("with space"), "");
    make_dir(at("dir"));
    make_dir(at("Dir2"));
    // Only a directory itself is "d": a link to one, a FIFO are "f".
    ASSERT_EQ(::symlink("dir", at("link_to_dir").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
    EXPECT_EQ(list(), "fB.txt\n\r"
                      "dDir2\n\r"
                      "fa.txt\n\r"
                      "ddir\n\r"
                      "flink_to_dir\n\r"
                      "fpipe\n\r"
                      "fwith space\n\r"
                      "fzeta\n\r");
}

TEST_F(Listing, ASubdirectoryListsItsParentInNameOrder)
{
    make_dir(at("sub/inner"));
    write_file(at("sub/-dash"), "");
    write_file(at("sub/.hidden"), "");
    write_file(at("sub/x"), "");
    ASSERT_EQ(client.command("CWD sub"), DIR_CHANGED);
    // "-" sorts before ".", and ".." before ".hidden".
    EXPECT_EQ(list(), "f-dash\n\r"
                      "d..\n\r"
                      "f.hidden\n\r"
                      "dinner\n\r"
                      "fx\n\r");
}

TEST_F(Listing, AnEmptySubdirectorySendsOnlyItsParent)
{
    make_dir(at("a/b"));
    ASSERT_EQ(client.command("CWD \\a\\b"), DIR_CHANGED);
    EXPECT_EQ(list(), "d..\n\r");
}

TEST_F(Listing, TheArgumentIsIgnored)
{
    make_dir(at("sub"));
    write_file(at("sub/inside"), "");
    write_file(at("top"), "");
    EXPECT_EQ(list("LIST -la"), "dsub\n\rftop\n\r");
    EXPECT_EQ(list("LIST sub"), "dsub\n\rftop\n\r");
    EXPECT_EQ(list("LIST \\sub"), "dsub\n\rftop\n\r");
}

// A current directory that cannot be read as one lists as empty.
TEST_F(Listing, AnUnreadableCurrentDirectoryListsAsEmpty)
{
    write_file(at("readme.txt"), "text");
    make_dir(at("gone"));
    ASSERT_EQ(client.command("CWD readme.txt"), DIR_CHANGED);
    EXPECT_EQ(list(), "");
    ASSERT_EQ(client.command("CWD \\gone"), DIR_CHANGED);
    ASSERT_EQ(::rmdir(at("gone").c_str()), 0);
    EXPECT_EQ(list(), "");
}

// Every line sent is logged between the argument line and the reply line;
// the 150 is never logged.
TEST_F(Listing, EveryLineIsLoggedBetweenArgumentAndReply)
{
    write_file(at("a.txt"), "a");
    make_dir(at("d"));
    EXPECT_EQ(list("LIST -l"), "fa.txt\n\rdd\n\r");
    Process& process = server.process();
    std::optional<std::size_t> done = process.wait_out_line("226 Transfer finished.");
    ASSERT_TRUE(done.has_value());
    const std::vector<std::string> lines = process.out_lines();
    ASSERT_GE(*done, 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(*done - 4),
                                       lines.begin() + static_cast<std::ptrdiff_t>(*done + 1)),
              (std::vector<std::string>{"list", "-l", "fa.txt", "dd", "226 Transfer finished."}));
    for (const std::string& line : lines)
        EXPECT_NE(line.rfind("150 ", 0), 0u) << line;
}

// The client goes away before the listing is through: 426, and the session
// and the server carry on.
TEST_F(Listing, AClientLeavingEarlyEndsWith426)
{
    // Long names: the listing (about 600 KB) is far more than the socket
    // buffers hold, however fast the lines go out.
    const std::string padding(180, 'x');
    make_dir(at("many"));
    for (int i = 0; i < 3000; ++i)
        write_file(at("many/entry_" + std::to_string(i) + padding), "");
    ASSERT_EQ(client.command("CWD many"), DIR_CHANGED);
    // A small receive window: the listing cannot all be in the buffers
    // before the client goes.
    DataListener listener("127.0.0.1", 0, 4096);
    ASSERT_EQ(client.port(listener), PORT_OK);
    EXPECT_EQ(client.command("LIST"), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    data->reset();
    EXPECT_EQ(client.read_reply(10000ms), TRANSFER_ABORTED);
    EXPECT_EQ(client.command("PWD"), current_dir("\\many"));
    // The next listing is whole again.
    std::set<std::string> names = {".."};
    for (int i = 0; i < 3000; ++i)
        names.insert("entry_" + std::to_string(i) + padding);
    std::string expected;
    for (const std::string& name : names)
        expected += (name == ".." ? "d" : "f") + name + "\n\r";
    EXPECT_EQ(list(), expected);
}

} // namespace
