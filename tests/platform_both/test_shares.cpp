// Share modes and uploads through the platform layer itself, on both sides:
// readers share with readers, a writer (an upload) with nobody, a delete or
// rename waits for no one and is refused while a transfer has the file; an
// upload touches its target only at its end and leaves no temporary file.
// On Windows the share modes are the system's own, so another program is
// held off too; on Linux the share table keeps this process's opens apart.
#include "platform_fixture.h"

#include "platform/directory.h"
#include "platform/directory_search.h"
#include "platform/file.h"
#include "platform/rename.h"
#include "platform/upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

namespace {

using namespace pt;

class Shares : public ::testing::Test {
protected:
    Folder folder;
    platform::Descriptor dir;

    void SetUp() override
    {
        write_file(folder / "old.txt", "the old contents");
        write_file(folder / "other.txt", "other");
        dir = platform::open_directory(folder.text().c_str());
        ASSERT_TRUE(dir.valid());
    }

    std::set<std::string> names() const
    {
        std::set<std::string> seen;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder.path()))
            seen.insert(utf8_text(entry.path().filename()));
        return seen;
    }
};

TEST_F(Shares, ReadersShareAndHoldOffWritersDeletesAndRenames)
{
    platform::File first = platform::file_open_read(dir.get(), "old.txt");
    platform::File second = platform::file_open_read(dir.get(), "old.txt");
    ASSERT_TRUE(first.valid());
    EXPECT_TRUE(second.valid()) << "readers share";
    EXPECT_FALSE(platform::upload_open(dir.get(), "old.txt").valid());
    EXPECT_FALSE(platform::upload_open_in_place(dir.get(), "old.txt", true, 0).valid());
    EXPECT_FALSE(platform::delete_file_beneath(dir.get(), "old.txt"));
    EXPECT_FALSE(platform::rename_beneath(dir.get(), "old.txt", "renamed.txt"));
    EXPECT_FALSE(platform::rename_beneath(dir.get(), "other.txt", "old.txt")) << "nor replaced by a rename";
    first.close();
    second.close();
    EXPECT_TRUE(platform::rename_beneath(dir.get(), "old.txt", "renamed.txt"));
    EXPECT_TRUE(platform::delete_file_beneath(dir.get(), "renamed.txt"));
    EXPECT_EQ(names(), (std::set<std::string>{"other.txt"}));
}

TEST_F(Shares, AnUploadSharesItsNameWithNobody)
{
    platform::Upload upload = platform::upload_open(dir.get(), "old.txt");
    ASSERT_TRUE(upload.valid());
    EXPECT_FALSE(platform::file_open_read(dir.get(), "old.txt").valid());
    EXPECT_FALSE(platform::upload_open(dir.get(), "old.txt").valid());
    EXPECT_FALSE(platform::delete_file_beneath(dir.get(), "old.txt"));
    EXPECT_FALSE(platform::rename_beneath(dir.get(), "other.txt", "old.txt"));
    // A new name too, which does not exist until the upload ends.
    platform::Upload fresh = platform::upload_open(dir.get(), "new.txt");
    ASSERT_TRUE(fresh.valid());
    EXPECT_FALSE(platform::upload_open(dir.get(), "new.txt").valid());
    EXPECT_FALSE(platform::make_directory_beneath(dir.get(), "new.txt"));
    if (ON_WINDOWS) {
        EXPECT_FALSE(platform::upload_open(dir.get(), "NEW.TXT").valid()) << "Windows names compare without case";
    }
    ASSERT_TRUE(upload.write_all("replaced", 8));
    if (ON_WINDOWS) {
        // Held, shared with nobody: another program cannot read it either.
        EXPECT_EQ(read_file(folder / "old.txt"), "");
    } else {
        EXPECT_EQ(read_file(folder / "old.txt"), "the old contents") << "the target is touched only at the end";
    }
    ASSERT_TRUE(upload.commit());
    ASSERT_TRUE(fresh.write_all("new", 3));
    ASSERT_TRUE(fresh.commit());
    EXPECT_EQ(read_file(folder / "old.txt"), "replaced");
    EXPECT_EQ(read_file(folder / "new.txt"), "new");
    EXPECT_EQ(names(), (std::set<std::string>{"new.txt", "old.txt", "other.txt"})) << "no temporary file is left";
}

TEST_F(Shares, AnIncompleteUploadLeavesTheOldFileAndKeepsANewOnesBytes)
{
    {
        platform::Upload upload = platform::upload_open(dir.get(), "old.txt");
        ASSERT_TRUE(upload.valid());
        ASSERT_TRUE(upload.write_all("half", 4));
        platform::Upload fresh = platform::upload_open(dir.get(), "new.txt");
        ASSERT_TRUE(fresh.valid());
        ASSERT_TRUE(fresh.write_all("what came", 9));
        // Both end without a commit.
    }
    EXPECT_EQ(read_file(folder / "old.txt"), "the old contents");
    EXPECT_EQ(read_file(folder / "new.txt"), "what came");
    EXPECT_EQ(names(), (std::set<std::string>{"new.txt", "old.txt", "other.txt"}));
}

TEST_F(Shares, AnUploadInPlaceAppendsAndResumes)
{
    {
        platform::Upload append = platform::upload_open_in_place(dir.get(), "other.txt", true, 0);
        ASSERT_TRUE(append.valid());
        ASSERT_TRUE(append.write_all("+more", 5));
        ASSERT_TRUE(append.commit());
    }
    EXPECT_EQ(read_file(folder / "other.txt"), "other+more");
    {
        platform::Upload resume = platform::upload_open_in_place(dir.get(), "other.txt", false, 5);
        ASSERT_TRUE(resume.valid());
        ASSERT_TRUE(resume.write_all("!", 1));
        ASSERT_TRUE(resume.commit());
    }
    EXPECT_EQ(read_file(folder / "other.txt"), "other!more");
}

TEST_F(Shares, AnotherProgramIsHeldOffWhileAFileIsRead)
{
    if (!ON_WINDOWS)
        GTEST_SKIP() << "on Linux the share table keeps only this process's own opens apart: other programs "
                        "are not held off there";
    platform::File reading = platform::file_open_read(dir.get(), "old.txt");
    ASSERT_TRUE(reading.valid());
    {
        std::ofstream writer(folder / "old.txt", std::ios::binary | std::ios::app);
        EXPECT_FALSE(writer.is_open()) << "the reader shares the file with readers only";
    }
    std::ifstream reader(folder / "old.txt", std::ios::binary);
    EXPECT_TRUE(reader.is_open()) << "another reader may";
}

TEST_F(Shares, NamesTravelAsUtf8)
{
    const std::string name = "p\xc3\xa4iv\xc3\xa4 \xe2\x82\xac.txt"; // "päivä €.txt"
    platform::Upload upload = platform::upload_open(dir.get(), name.c_str());
    ASSERT_TRUE(upload.valid());
    ASSERT_TRUE(upload.write_all("euro", 4));
    ASSERT_TRUE(upload.commit());
    EXPECT_EQ(read_file(folder / name), "euro") << "the file has the name's characters on disk";
    platform::DirectorySearch search(dir.get(), ".", platform::DirectorySearch::Facts::Read);
    std::set<std::string> listed;
    while (const platform::DirectorySearch::Entry* entry = search.next()) {
        listed.insert(entry->name);
        if (entry->name == name) {
            EXPECT_TRUE(entry->hasFacts);
            EXPECT_EQ(platform::file_size(entry->facts), 4);
            EXPECT_FALSE(entry->isDirectory);
        }
    }
    EXPECT_EQ(listed, (std::set<std::string>{".", "..", "old.txt", "other.txt", name}));
}

TEST_F(Shares, DirectoriesAreMadeRemovedAndListedInByteOrder)
{
    EXPECT_TRUE(platform::make_directory_beneath(dir.get(), "folder"));
    EXPECT_FALSE(platform::make_directory_beneath(dir.get(), "folder")) << "it exists";
    EXPECT_TRUE(platform::directory_exists_beneath(dir.get(), "folder"));
    EXPECT_FALSE(platform::delete_file_beneath(dir.get(), "folder")) << "a directory is not a file";
    write_file(folder / "folder" / "B", "b");
    write_file(folder / "folder" / "a", "a");
    platform::DirectorySearch search(dir.get(), "folder");
    std::vector<std::string> order;
    while (const platform::DirectorySearch::Entry* entry = search.next())
        order.push_back(entry->name);
    EXPECT_EQ(order, (std::vector<std::string>{".", "..", "B", "a"}));
    EXPECT_FALSE(platform::remove_directory_beneath(dir.get(), "folder")) << "not empty";
    EXPECT_TRUE(platform::delete_file_beneath(dir.get(), "folder/a"));
    EXPECT_TRUE(platform::delete_file_beneath(dir.get(), "folder/B"));
    EXPECT_TRUE(platform::remove_directory_beneath(dir.get(), "folder"));
    EXPECT_FALSE(platform::directory_exists_beneath(dir.get(), "folder"));
}

TEST_F(Shares, TheModificationTimeIsSetInUtc)
{
    constexpr std::int64_t WHEN = 1700000000; // 2023-11-14 22:13:20 UTC
    ASSERT_TRUE(platform::set_modified_beneath(dir.get(), "other.txt", WHEN));
    platform::FileStatus info{};
    ASSERT_TRUE(platform::stat_beneath(dir.get(), "other.txt", &info));
    EXPECT_EQ(platform::file_modified(info), WHEN);
    EXPECT_TRUE(platform::is_regular_file(info));
}

} // namespace
