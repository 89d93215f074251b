// Containment: every name a client gives resolves beneath the root, on both
// sides of the platform layer. One table of cases runs on both; each row says
// what each side does with it. A name that only Windows gives a meaning to
// (a drive, a stream, a device, a second separator, a trailing dot) is an
// ordinary file name on Linux, which creates it beneath the root; Windows
// refuses it. What leads out of the root is refused on both, and nothing
// outside the root is ever read, made or changed.
#include "platform_fixture.h"

#include "platform/directory.h"
#include "platform/directory_search.h"
#include "platform/file.h"
#include "platform/upload.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <system_error>

namespace {

using namespace pt;

enum class Outcome {
    Reads,   // an existing file beneath the root, of the given size
    Creates, // no such entry yet: an upload makes it beneath the root
    Refused, // neither read, described, nor made
};

struct ContainmentCase {
    const char* name;
    const char* path; // ABSOLUTE stands for the outside file's absolute path
    Outcome onLinux;
    Outcome onWindows;
    std::size_t size = 0; // for Reads
    bool needsLinks = false;
};

constexpr const char* ABSOLUTE_SECRET = "ABSOLUTE";

void PrintTo(const ContainmentCase& c, std::ostream* out)
{
    *out << c.name;
}

class Containment : public ::testing::TestWithParam<ContainmentCase> {
protected:
    Folder folder;
    fs::path root;
    bool linksMade = false;

    void SetUp() override
    {
        root = folder / "root";
        fs::create_directories(root / "sub" / "deeper");
        write_file(root / "inside.txt", "inside");         // 6 bytes
        write_file(root / "sub" / "inner.txt", "inner!!!"); // 8 bytes
        write_file(folder / "secret.txt", "top secret");    // 10 bytes, outside
        std::error_code error;
        fs::create_symlink(fs::path("sub") / "inner.txt", root / "link-in", error);
        if (!error)
            fs::create_symlink(fs::path("..") / "secret.txt", root / "link-out", error);
        if (!error)
            fs::create_directory_symlink(folder.path(), root / "dir-out", error);
        linksMade = !error;
    }

    // Every entry under the test's folder, with its size.
    std::set<std::string> everything() const
    {
        std::set<std::string> seen;
        for (auto it = fs::recursive_directory_iterator(folder.path()); it != fs::recursive_directory_iterator();
             ++it) {
            if (it->is_symlink()) {
                it.disable_recursion_pending();
                seen.insert(utf8_text(it->path()) + " link");
                continue;
            }
            seen.insert(utf8_text(it->path()) + (it->is_regular_file() ? " " + std::to_string(it->file_size()) : ""));
        }
        return seen;
    }
};

TEST_P(Containment, ResolvesBeneathTheRootOnly)
{
    const ContainmentCase& c = GetParam();
    if (c.needsLinks && !linksMade)
        GTEST_SKIP() << "this system lets the test make no symbolic links (Windows without the right to, or Wine)";
    std::string path = c.path;
    if (path == ABSOLUTE_SECRET)
        path = utf8_text(folder / "secret.txt");
    const Outcome expected = ON_WINDOWS ? c.onWindows : c.onLinux;

    const platform::Descriptor dir = platform::open_directory(utf8_text(root).c_str());
    ASSERT_TRUE(dir.valid());
    const std::set<std::string> before = everything();
    platform::FileStatus info{};

    switch (expected) {
    case Outcome::Reads: {
        const platform::File file = platform::file_open_read(dir.get(), path.c_str());
        ASSERT_TRUE(file.valid()) << path;
        EXPECT_EQ(file.size(), c.size);
        EXPECT_TRUE(platform::stat_beneath(dir.get(), path.c_str(), &info));
        EXPECT_EQ(static_cast<std::size_t>(platform::file_size(info)), c.size);
        break;
    }
    case Outcome::Creates: {
        EXPECT_FALSE(platform::file_open_read(dir.get(), path.c_str()).valid()) << "there was no such file yet";
        platform::Upload upload = platform::upload_open(dir.get(), path.c_str());
        ASSERT_TRUE(upload.valid()) << path;
        ASSERT_TRUE(upload.write_all("made", 4));
        ASSERT_TRUE(upload.commit());
        const platform::File file = platform::file_open_read(dir.get(), path.c_str());
        ASSERT_TRUE(file.valid());
        EXPECT_EQ(file.size(), 4u);
        // One entry more, beneath the root; nothing else changed.
        std::set<std::string> after = everything();
        std::size_t added = 0;
        for (const std::string& entry : after) {
            if (before.count(entry) == 0) {
                ++added;
                EXPECT_EQ(entry.rfind(utf8_text(root), 0), 0u) << entry << " is outside the root";
            }
        }
        EXPECT_EQ(added, 1u);
        EXPECT_EQ(after.size(), before.size() + 1);
        return;
    }
    case Outcome::Refused: {
        EXPECT_FALSE(platform::file_open_read(dir.get(), path.c_str()).valid()) << path;
        EXPECT_FALSE(platform::stat_beneath(dir.get(), path.c_str(), &info)) << path;
        EXPECT_FALSE(platform::path_exists_beneath(dir.get(), path.c_str())) << path;
        platform::Upload upload = platform::upload_open(dir.get(), path.c_str());
        EXPECT_FALSE(upload.valid()) << path;
        if (upload.valid())
            (void)upload.commit();
        EXPECT_FALSE(platform::make_directory_beneath(dir.get(), path.c_str())) << path;
        // A link in the root is an entry of the root: deleting it deletes
        // the link, never what it points to, so only a path whose folder
        // leads out is refused that too.
        if (!(c.needsLinks && path.find('/') == std::string::npos)) {
            EXPECT_FALSE(platform::delete_file_beneath(dir.get(), path.c_str())) << path;
        }
        platform::DirectorySearch search;
        EXPECT_FALSE(search.read(dir.get(), path.c_str())) << path;
        break;
    }
    }
    EXPECT_EQ(everything(), before) << "nothing may change";
    EXPECT_EQ(read_file(folder / "secret.txt"), "top secret");
}

// Linux outcome, then Windows outcome.
const ContainmentCase CASES[] = {
    {"PlainName", "inside.txt", Outcome::Reads, Outcome::Reads, 6},
    {"InAFolder", "sub/inner.txt", Outcome::Reads, Outcome::Reads, 8},
    {"DotComponents", "./sub/./inner.txt", Outcome::Reads, Outcome::Reads, 8},
    {"DoubledSlash", "sub//inner.txt", Outcome::Reads, Outcome::Reads, 8},
    {"DotDotThatStaysInside", "sub/deeper/../inner.txt", Outcome::Reads, Outcome::Reads, 8},
    {"NewName", "fresh.txt", Outcome::Creates, Outcome::Creates},
    {"NewNameInAFolder", "sub/deeper/fresh.txt", Outcome::Creates, Outcome::Creates},
    {"DotDotOut", "../secret.txt", Outcome::Refused, Outcome::Refused},
    {"DotDotOutFromAFolder", "sub/../../secret.txt", Outcome::Refused, Outcome::Refused},
    {"DotDotOutAndBack", "../root/inside.txt", Outcome::Refused, Outcome::Refused},
    {"AbsolutePath", ABSOLUTE_SECRET, Outcome::Refused, Outcome::Refused},
    {"LinkInside", "link-in", Outcome::Reads, Outcome::Reads, 8, true},
    {"LinkOutside", "link-out", Outcome::Refused, Outcome::Refused, 0, true},
    {"ThroughAFolderLinkOutside", "dir-out/secret.txt", Outcome::Refused, Outcome::Refused, 0, true},
    // Names that only Windows gives a meaning to.
    {"BackslashSeparator", "sub\\inner.txt", Outcome::Creates, Outcome::Refused},
    {"BackslashUpAndOut", "..\\secret.txt", Outcome::Creates, Outcome::Refused},
    {"DriveRelative", "C:secret.txt", Outcome::Creates, Outcome::Refused},
    {"AlternateDataStream", "inside.txt:hidden", Outcome::Creates, Outcome::Refused},
    {"DefaultDataStream", "inside.txt::$DATA", Outcome::Creates, Outcome::Refused},
    {"DeviceCon", "CON", Outcome::Creates, Outcome::Refused},
    {"DeviceNulWithExtension", "nul.txt", Outcome::Creates, Outcome::Refused},
    {"DeviceWithSpaceBeforeExtension", "aux .log", Outcome::Creates, Outcome::Refused},
    {"DeviceCom1InAFolder", "sub/com1", Outcome::Creates, Outcome::Refused},
    {"DeviceLpt9", "LPT9.dat", Outcome::Creates, Outcome::Refused},
    {"ConsoleInput", "CONIN$", Outcome::Creates, Outcome::Refused},
    {"DevicePathPrefix", "\\\\.\\pipe\\x", Outcome::Creates, Outcome::Refused},
    {"LongPathPrefix", "\\\\?\\C:\\x", Outcome::Creates, Outcome::Refused},
    {"UncPath", "\\\\server\\share\\x", Outcome::Creates, Outcome::Refused},
    {"TrailingDot", "inside.txt.", Outcome::Creates, Outcome::Refused},
    {"TrailingSpace", "inside.txt ", Outcome::Creates, Outcome::Refused},
    {"TrailingDotOnAFolder", "sub./inner.txt", Outcome::Refused, Outcome::Refused},
    {"ReservedCharacter", "what?.txt", Outcome::Creates, Outcome::Refused},
    {"WildcardCharacter", "*.txt", Outcome::Creates, Outcome::Refused},
    {"ControlCharacter", "bell\x07.txt", Outcome::Creates, Outcome::Refused},
    {"NotUtf8", "caf\xe9.txt", Outcome::Creates, Outcome::Refused},
    // Names that are ordinary on both.
    {"ComWithoutDigit", "community.txt", Outcome::Creates, Outcome::Creates},
    {"Com0", "COM0", Outcome::Creates, Outcome::Creates},
    {"DotInTheMiddle", "a.b.c", Outcome::Creates, Outcome::Creates},
    {"LeadingDot", ".profile", Outcome::Creates, Outcome::Creates},
    {"Utf8Name", "p\xc3\xa4iv\xc3\xa4.txt", Outcome::Creates, Outcome::Creates},
};

// An entry is reached by its own name alone, never by the 8.3 short name
// that some Windows volumes give it too.
TEST(ShortNames, AnEntryIsNotReachedByItsShortName)
{
    if (!ON_WINDOWS)
        GTEST_SKIP() << "Linux file systems give no entry a second, short name";
    Folder folder;
    write_file(folder / "a rather long file name.text", "long");
    const std::string shortName = short_name_of(folder / "a rather long file name.text");
    if (shortName.empty() || shortName == "a rather long file name.text")
        GTEST_SKIP() << "this volume makes no 8.3 short names (Wine does not, nor a volume with them off)";
    const platform::Descriptor dir = platform::open_directory(folder.text().c_str());
    ASSERT_TRUE(dir.valid());
    EXPECT_TRUE(platform::file_open_read(dir.get(), "a rather long file name.text").valid());
    EXPECT_FALSE(platform::file_open_read(dir.get(), shortName.c_str()).valid()) << shortName;
    EXPECT_FALSE(platform::delete_file_beneath(dir.get(), shortName.c_str())) << shortName;
    EXPECT_EQ(read_file(folder / "a rather long file name.text"), "long");
}

INSTANTIATE_TEST_SUITE_P(Table, Containment, ::testing::ValuesIn(CASES),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
