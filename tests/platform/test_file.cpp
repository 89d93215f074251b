// Opening the directory that every file operation resolves beneath: a
// directory (or a link to one) gives a descriptor that names beneath it
// resolve from; anything else fails at once with errno saying why, a FIFO
// included, which must not make the open wait.
#include "ftp_test_support.h"
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kt;

struct OpenCase {
    const char* name;
    const char* path; // beneath the test's folder
    int error;        // 0 when the open succeeds
};

class OpenDirectory : public ::testing::TestWithParam<OpenCase> {
protected:
    TempDir dir;

    void SetUp() override
    {
        make_dir(dir / "folder");
        write_file(dir / "folder/inner.txt", "x");
        write_file(dir / "file", "not a folder");
        ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "link").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    }
};

TEST_P(OpenDirectory, GivesADescriptorOnlyForADirectory)
{
    const OpenCase& c = GetParam();
    errno = 0;
    const platform::Descriptor root = platform::open_directory((dir / c.path).c_str());
    const int error = errno;
    if (c.error != 0) {
        EXPECT_FALSE(root.valid());
        EXPECT_EQ(error, c.error) << std::strerror(error);
        return;
    }
    ASSERT_TRUE(root.valid()) << std::strerror(error);
    EXPECT_TRUE(platform::path_exists_beneath(root.get(), "inner.txt"));
    EXPECT_FALSE(platform::path_exists_beneath(root.get(), "file")) << "resolved beside the directory, not beneath";
}

INSTANTIATE_TEST_SUITE_P(Table, OpenDirectory,
                         ::testing::Values(OpenCase{"Directory", "folder", 0},
                                           OpenCase{"LinkToADirectory", "link", 0},
                                           OpenCase{"RegularFile", "file", ENOTDIR},
                                           OpenCase{"Fifo", "fifo", ENOTDIR},
                                           OpenCase{"Missing", "missing", ENOENT},
                                           OpenCase{"BeneathAFile", "file/folder", ENOTDIR}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
