// Accounts with a root of their own and read-only accounts: what each may
// see and change, through the real server.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

using namespace kt;
using namespace kt::reply;

Server::Options two_roots()
{
    Server::Options options;
    options.folders = {"alice", "carol"};
    options.accounts = {{"bob", "secret"},
                        {"alice", "wonder", "", "root = \"alice\"\n"},
                        {"carol", "reader", "", "root = \"carol\"\nread_only = true\n"},
                        {"dave", "viewer", "", "read_only = true\n"}};
    return options;
}

class Accounts : public ::testing::Test {
protected:
    Server server{two_roots()};
    FtpClient client;
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        write_file(server.root_path("main.txt"), "main");
        write_file(server.folder("alice/mine.txt"), "alice's");
        write_file(server.folder("carol/shelf.txt"), "carol's");
        ASSERT_TRUE(client.connect(server.port()));
    }
    std::string list()
    {
        DataListener listener;
        return receive_transfer(client, listener, "LIST").data;
    }
    std::string retr(const std::string& name)
    {
        DataListener listener;
        TransferResult result = receive_transfer(client, listener, "RETR " + name);
        return result.preliminary == OPENING_DATA ? result.data : result.preliminary;
    }
};

TEST_F(Accounts, AnAccountRootIsAllTheAccountSees)
{
    ASSERT_TRUE(client.login("alice", "wonder"));
    EXPECT_EQ(list(), "fmine.txt\n\r");
    EXPECT_EQ(retr("mine.txt"), "alice's");
    EXPECT_EQ(retr("main.txt"), FILE_FAILED);
    // Neither "..", nor the other account's folder, nor a link out leads anywhere.
    EXPECT_EQ(client.command("CWD ..\\carol"), NO_SUCH_DIR);
    ASSERT_EQ(::symlink("../carol", server.folder("alice/to_carol").c_str()), 0);
    ASSERT_EQ(::symlink("../root", server.folder("alice/to_main").c_str()), 0);
    EXPECT_EQ(retr("to_carol\\shelf.txt"), FILE_FAILED);
    EXPECT_EQ(retr("to_main\\main.txt"), FILE_FAILED);
    EXPECT_EQ(client.command("CWD to_main"), NO_SUCH_DIR);
    // Writing lands in the account's own root.
    DataListener listener;
    EXPECT_EQ(send_transfer(client, listener, "STOR up.txt", "new").final, TRANSFER_DONE);
    EXPECT_EQ(read_file(server.folder("alice/up.txt")), "new");
    EXPECT_FALSE(exists(server.root_path("up.txt")));
}

TEST_F(Accounts, WithoutARootOfItsOwnAnAccountSeesTheServerRoot)
{
    ASSERT_TRUE(client.login("bob", "secret"));
    EXPECT_EQ(retr("main.txt"), "main");
    EXPECT_EQ(retr("mine.txt"), FILE_FAILED);
}

// Every command that would change the tree, for a read-only account.
TEST_F(Accounts, AReadOnlyAccountChangesNothing)
{
    for (const auto& [name, password, root] :
         {std::tuple<std::string, std::string, std::string>{"carol", "reader", "carol"}, {"dave", "viewer", "root"}}) {
        FtpClient reader;
        ASSERT_TRUE(reader.connect(server.port()));
        ASSERT_TRUE(reader.login(name, password)) << name;
        make_dir(server.folder(root + "/keep_dir"));
        write_file(server.folder(root + "/keep.txt"), "kept");
        EXPECT_EQ(reader.command("MKD new_dir"), DIR_FAILED) << name;
        EXPECT_EQ(reader.command("RMD keep_dir"), DIR_FAILED) << name;
        EXPECT_EQ(reader.command("DELE keep.txt"), FILE_FAILED) << name;
        DataListener listener;
        ASSERT_EQ(reader.port(listener), PORT_OK);
        EXPECT_EQ(reader.command("STOR keep.txt"), FILE_FAILED) << name;
        EXPECT_FALSE(listener.accept(100ms).has_value());
        EXPECT_FALSE(exists(server.folder(root + "/new_dir"))) << name;
        EXPECT_TRUE(std::filesystem::is_directory(server.folder(root + "/keep_dir"))) << name;
        EXPECT_EQ(read_file(server.folder(root + "/keep.txt")), "kept") << name;
        // Reading still works.
        TransferResult got = receive_transfer(reader, listener, "RETR keep.txt");
        EXPECT_EQ(got.data, "kept") << name;
        EXPECT_EQ(got.final, TRANSFER_DONE) << name;
    }
}

} // namespace
