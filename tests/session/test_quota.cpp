// Quotas over loopback: what the root already holds counts from the first
// login on; an upload is refused at the byte and at the file limit (before
// it begins, or with 452 once it would cross), leaving the old file as it was
// and no new name; replacing a file at the file limit is allowed; the used
// amount follows each change (STAT shows it), is shared by the sessions of
// the account and of accounts on the same root, and follows renames between
// a root and one nested in it; concurrent uploads of one account stop
// together at the limit.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kt;

const std::string STANDARD = TEST_LIMITS + "profile = \"standard\"\n";
const std::string QUOTA_EXCEEDED = "452 Quota exceeded.\r\n";
const std::string DONE = "226 Transfer complete.\r\n";

// bob's root is "box" inside the server's root, with a quota; carol shares
// it with a quota of her own; admin has the server's root and no quota.
Server::Options quota_options(const std::string& bobQuota)
{
    Server::Options options;
    options.limits = STANDARD;
    options.folders = {"root/box"};
    options.accounts = {{"bob", "secret", "", "root = \"root/box\"\n" + bobQuota},
                        {"carol", "pw", "", "root = \"root/box\"\nquota_files = 100\n"},
                        {"admin", "pw"}};
    return options;
}

// The quota line of STAT, without its line end; empty when there is none.
std::string quota_line(StdClient& client)
{
    const std::string status = client.command("STAT");
    const std::size_t at = status.find(" Quota used: ");
    if (at == std::string::npos)
        return {};
    return status.substr(at + 1, status.find("\r\n", at) - at - 1);
}

// Waits (bounded) until STAT during the transfer says count bytes have
// moved: the server has taken them.
bool wait_moved(StdClient& client, std::size_t count)
{
    const std::string taken = "213 Transfer in progress, " + std::to_string(count) + " bytes moved in ";
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (client.command("STAT").rfind(taken, 0) == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// An upload whose data comes in two parts, the second sent once the server
// has written the first; the final reply.
std::string upload_in_two_parts(StdClient& client, const std::string& command, const std::string& first,
                                const std::string& second)
{
    DataListener listener;
    if (client.port(listener) != "200 PORT command successful.\r\n" ||
        client.command(command) != "150 Opening data connection.\r\n")
        return "(not begun)";
    std::optional<Connection> data = listener.accept();
    if (!data || !data->send_raw(first) || !wait_moved(client, first.size()))
        return "(first part not taken)";
    (void)data->send_raw(second);
    data->close();
    return client.read_reply();
}

class Quota : public ::testing::Test {
protected:
    explicit Quota(const std::string& bobQuota = "quota_bytes = 1000\nquota_files = 4\n")
        : server(quota_options(bobQuota))
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        // Before the first login: 300 bytes in two files and a folder.
        write_file(box("old.txt"), std::string(200, 'o'));
        make_dir(box("sub"));
        write_file(box("sub/deep.txt"), std::string(100, 'd'));
        ASSERT_TRUE(bob.connect(server.port()));
        ASSERT_TRUE(bob.login("bob", "secret"));
    }
    [[nodiscard]] std::string box(const std::string& name) const { return server.root_path("box/" + name); }

    Server server;
    StdClient bob;
};

// At the byte limit: an upload that would cross it is cut off with 452 and
// leaves nothing, whether a new name (no file), a replacement (the old file
// as it was) or an append (the file back to its size); an upload within it
// is taken; once no byte is left a new upload is refused before its 150.
TEST_F(Quota, TheByteLimitRefusesWhatWouldCrossIt)
{
    EXPECT_EQ(quota_line(bob), "Quota used: 300 of 1000 bytes, 3 of 4 files");
    DataListener first;
    TransferResult crossing = send_transfer(bob, first, "STOR new.bin", std::string(701, 'n'));
    EXPECT_EQ(crossing.preliminary, "150 Opening data connection.\r\n");
    EXPECT_EQ(crossing.final, QUOTA_EXCEEDED);
    DataListener second;
    EXPECT_EQ(send_transfer(bob, second, "STOR old.txt", std::string(901, 'r')).final, QUOTA_EXCEEDED);
    DataListener third;
    EXPECT_EQ(send_transfer(bob, third, "APPE old.txt", std::string(701, 'a')).final, QUOTA_EXCEEDED);
    EXPECT_EQ(read_file(box("old.txt")), std::string(200, 'o'));
    // What was written before the crossing goes too.
    EXPECT_EQ(upload_in_two_parts(bob, "APPE old.txt", std::string(500, 'a'), std::string(201, 'a')),
              QUOTA_EXCEEDED);
    EXPECT_EQ(upload_in_two_parts(bob, "STOR old.txt", std::string(500, 'r'), std::string(401, 'r')),
              QUOTA_EXCEEDED);
    EXPECT_EQ(upload_in_two_parts(bob, "STOR new.bin", std::string(500, 'n'), std::string(201, 'n')),
              QUOTA_EXCEEDED);
    EXPECT_EQ(read_file(box("old.txt")), std::string(200, 'o'));
    EXPECT_EQ(sorted_names(box("")), (std::vector<std::string>{"old.txt", "sub"}));
    EXPECT_EQ(quota_line(bob), "Quota used: 300 of 1000 bytes, 3 of 4 files");

    // A replacement counts what it replaces: 900 bytes for 200 fit.
    DataListener fits;
    EXPECT_EQ(send_transfer(bob, fits, "STOR old.txt", std::string(900, 'r')).final, DONE);
    EXPECT_EQ(quota_line(bob), "Quota used: 1000 of 1000 bytes, 3 of 4 files");
    DataListener full;
    EXPECT_EQ(send_transfer(bob, full, "STOR empty.txt", "").preliminary, QUOTA_EXCEEDED);
    DataListener appended;
    EXPECT_EQ(send_transfer(bob, appended, "APPE old.txt", "x").preliminary, QUOTA_EXCEEDED);
    EXPECT_EQ(read_file(box("old.txt")), std::string(900, 'r'));
    EXPECT_EQ(sorted_names(box("")), (std::vector<std::string>{"old.txt", "sub"}));
}

// At the file limit: a new name (a file or a folder) is refused before
// anything happens, a replacement is allowed, and what a delete frees is
// free again.
TEST_F(Quota, TheFileLimitRefusesNewNamesButNotReplacements)
{
    DataListener fourth;
    EXPECT_EQ(send_transfer(bob, fourth, "STOR four.txt", "4").final, DONE);
    EXPECT_EQ(quota_line(bob), "Quota used: 301 of 1000 bytes, 4 of 4 files");
    DataListener fifth;
    EXPECT_EQ(send_transfer(bob, fifth, "STOR five.txt", "5").preliminary, QUOTA_EXCEEDED);
    EXPECT_EQ(bob.command("MKD more"), QUOTA_EXCEEDED);
    DataListener replaced;
    EXPECT_EQ(send_transfer(bob, replaced, "STOR four.txt", "four").final, DONE);
    EXPECT_EQ(read_file(box("four.txt")), "four");
    EXPECT_EQ(sorted_names(box("")), (std::vector<std::string>{"four.txt", "old.txt", "sub"}));

    EXPECT_EQ(bob.command("DELE sub/deep.txt"), "250 File deleted.\r\n");
    EXPECT_EQ(bob.command("RMD sub"), "250 Directory removed.\r\n");
    EXPECT_EQ(quota_line(bob), "Quota used: 204 of 1000 bytes, 2 of 4 files");
    EXPECT_EQ(bob.command("MKD more"), "257 \"/more\" created.\r\n");
    DataListener now;
    EXPECT_EQ(send_transfer(bob, now, "STOR more/five.txt", "5").final, DONE);
    EXPECT_EQ(quota_line(bob), "Quota used: 205 of 1000 bytes, 4 of 4 files");
}

// The tree is scanned at the first login, not at each command: what comes
// into the root from outside the server is seen once every session that
// holds the count has ended and the next login scans again.
TEST_F(Quota, TheRootIsScannedAtTheFirstLoginOnly)
{
    write_file(box("outside.txt"), std::string(50, 'x'));
    EXPECT_EQ(quota_line(bob), "Quota used: 300 of 1000 bytes, 3 of 4 files");
    EXPECT_EQ(bob.command("QUIT"), "221 Goodbye.\r\n");
    ASSERT_TRUE(bob.connection().closed_by_peer());
    StdClient again;
    ASSERT_TRUE(again.connect(server.port()));
    ASSERT_TRUE(again.login("bob", "secret"));
    EXPECT_EQ(quota_line(again), "Quota used: 350 of 1000 bytes, 4 of 4 files");
}

// The used amount is the root's, whoever changes it: carol (same root, a
// quota of her own) sees bob's uploads, and admin's changes from the
// server's root, which holds bob's, count too, renames in and out of it
// included.
TEST_F(Quota, TheUsedAmountIsSharedAndFollowsChangesFromAnotherRoot)
{
    DataListener up;
    ASSERT_EQ(send_transfer(bob, up, "STOR mine.txt", std::string(50, 'm')).final, DONE);
    StdClient carol;
    ASSERT_TRUE(carol.connect(server.port()));
    ASSERT_TRUE(carol.login("carol", "pw"));
    EXPECT_EQ(quota_line(carol), "Quota used: 350 bytes, 4 of 100 files");

    StdClient admin;
    ASSERT_TRUE(admin.connect(server.port()));
    ASSERT_TRUE(admin.login("admin", "pw"));
    EXPECT_EQ(quota_line(admin), "") << "an account without a quota has none";
    DataListener into;
    ASSERT_EQ(send_transfer(admin, into, "STOR box/given.txt", std::string(100, 'g')).final, DONE);
    EXPECT_EQ(quota_line(bob), "Quota used: 450 of 1000 bytes, 5 of 4 files");
    // Out of the box: bob's root holds it no more.
    EXPECT_EQ(admin.command("RNFR box/sub"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(admin.command("RNTO sub"), "250 Rename successful.\r\n");
    EXPECT_EQ(quota_line(bob), "Quota used: 350 of 1000 bytes, 3 of 4 files");
    // Back in, over a file of the box, which goes.
    EXPECT_EQ(admin.command("RNFR sub/deep.txt"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(admin.command("RNTO box/mine.txt"), "250 Rename successful.\r\n");
    EXPECT_EQ(quota_line(carol), "Quota used: 400 bytes, 3 of 100 files");
    // Within the box nothing changes.
    EXPECT_EQ(bob.command("RNFR given.txt"), "350 Ready for RNTO.\r\n");
    EXPECT_EQ(bob.command("RNTO renamed.txt"), "250 Rename successful.\r\n");
    EXPECT_EQ(quota_line(bob), "Quota used: 400 of 1000 bytes, 3 of 4 files");
    EXPECT_EQ(admin.command("DELE box/renamed.txt"), "250 File deleted.\r\n");
    EXPECT_EQ(quota_line(carol), "Quota used: 300 bytes, 2 of 100 files");
}

class ByteQuota : public Quota {
protected:
    ByteQuota() : Quota("quota_bytes = 1000\n") {}
};

// Two sessions of bob upload at once: the bytes of both count against one
// quota as they arrive, so the one that would cross the limit is cut off,
// with nothing left of its new name, while the other completes.
TEST_F(ByteQuota, ConcurrentUploadsOfOneAccountStopTogetherAtTheLimit)
{
    StdClient other;
    ASSERT_TRUE(other.connect(server.port()));
    ASSERT_TRUE(other.login("bob", "secret"));
    DataListener firstData;
    ASSERT_EQ(bob.port(firstData), "200 PORT command successful.\r\n");
    ASSERT_EQ(bob.command("STOR a.bin"), "150 Opening data connection.\r\n");
    std::optional<Connection> a = firstData.accept();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->send_raw(std::string(400, 'a')));
    ASSERT_TRUE(wait_moved(bob, 400));

    // 300 held and 400 on the way: 300 more fit, 301 do not.
    DataListener secondData;
    EXPECT_EQ(send_transfer(other, secondData, "STOR b.bin", std::string(301, 'b')).final, QUOTA_EXCEEDED);
    DataListener thirdData;
    EXPECT_EQ(send_transfer(other, thirdData, "STOR b.bin", std::string(300, 'b')).final, DONE);
    ASSERT_TRUE(a->send_raw("!"));
    a->close();
    EXPECT_EQ(bob.read_reply(), QUOTA_EXCEEDED);
    EXPECT_EQ(sorted_names(box("")), (std::vector<std::string>{"b.bin", "old.txt", "sub"}));
    EXPECT_EQ(quota_line(other), "Quota used: 600 of 1000 bytes, 4 files");
}

} // namespace
