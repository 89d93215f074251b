// The standard dialect's listing formatters in process, in tables: LIST's
// option tokens, the mode letters, the six-month date rule at its edges, the
// whole ls -l, NLST and MLSD lines for names with spaces, quotes and bytes
// that are not ASCII, and the perm fact for each kind of identity.
#include "session/listing.h"
#include "session/standard_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// 2025-12-22 11:48:00 UTC.
constexpr std::time_t NOW = 1766404080;

struct stat status(mode_t mode, off_t size = 0, std::time_t modified = NOW, uid_t uid = 1000, gid_t gid = 1000)
{
    struct stat info {};
    info.st_mode = mode;
    info.st_size = size;
    info.st_mtim.tv_sec = modified;
    info.st_uid = uid;
    info.st_gid = gid;
    info.st_nlink = S_ISDIR(mode) ? 2 : 1;
    info.st_dev = 2049;
    info.st_ino = 0x1a2b3c;
    return info;
}

platform::Identity user(uid_t uid, gid_t gid, std::vector<gid_t> groups = {})
{
    return platform::Identity{uid, gid, std::move(groups)};
}

std::string line_of(ListingFormatter format, const ListingContext& context, const ListingEntry& entry,
                    std::size_t room = 1024)
{
    std::string out(room, '\0');
    const std::size_t length = format(out.data(), room, context, entry);
    return out.substr(0, length);
}

TEST(ListOptions, LeadingTokensAreDroppedAndOnlyAOrCapitalAShowsDotFiles)
{
    struct Case {
        const char* argument;
        bool allNames;
        const char* path;
    };
    const Case cases[] = {
        {"", false, ""},
        {"-a", true, ""},
        {"-A", true, ""},
        {"-l", false, ""},
        {"-la", true, ""},
        {"-al", true, ""},
        {"-l -a", true, ""},
        {"-l pub", false, "pub"},
        {"-la  /pub/new dir", true, "/pub/new dir"},
        {"-R -F my dir", false, "my dir"},
        {"pub", false, "pub"},
        {".hidden", false, ".hidden"},
        {"a-b", false, "a-b"},
        {"pub -a", false, "pub -a"},
    };
    for (const Case& c : cases) {
        const ListOptions options = split_list_options(c.argument);
        EXPECT_EQ(options.allNames, c.allNames) << c.argument;
        EXPECT_EQ(options.path, c.path) << c.argument;
    }
}

TEST(ListingMode, TypeLetterPermissionsAndSpecialBits)
{
    struct Case {
        mode_t mode;
        const char* text;
    };
    const Case cases[] = {
        {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFIFO | 0600, "prw-------"}, {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFCHR | 0666, "crw-rw-rw-"},
        {S_IFBLK | 0660, "brw-rw----"}, {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"},
        {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 0000, "----------"},
    };
    for (const Case& c : cases) {
        char text[10];
        format_mode(c.mode, text);
        EXPECT_EQ(std::string(text, sizeof text), c.text) << std::oct << c.mode;
    }
}

TEST(ListingDate, SixMonthsBackShowTheTimeOfDayAnythingElseTheYear)
{
    struct Case {
        std::time_t modified;
        const char* text;
    };
    const Case cases[] = {
        {NOW, "Dec 22 11:48"},
        {NOW - 1, "Dec 22 11:47"},
        {NOW - SIX_MONTHS_SECONDS + 1, "Jun 22 20:53"},
        {NOW - SIX_MONTHS_SECONDS, "Jun 22  2025"},
        {NOW + 1, "Dec 22  2025"},
        {NOW + 30 * 86400, "Jan 21  2026"},
        {4070908800, "Jan  1  2099"},
        {1764652020, "Dec  2 05:07"},
        {1709208000, "Feb 29  2024"},
        {946684799, "Dec 31  1999"},
        {0, "Jan  1  1970"},
    };
    for (const Case& c : cases) {
        char text[32];
        const std::size_t length = format_ls_date(text, c.modified, NOW);
        EXPECT_EQ(std::string(text, length), c.text) << c.modified;
    }
    EXPECT_EQ(SIX_MONTHS_SECONDS, 15778476);
}

TEST(ListingDate, FactTimesAreUtcToTheSecond)
{
    EXPECT_EQ(format_fact_time(NOW), "20251222114800");
    EXPECT_EQ(format_fact_time(1709208000), "20240229120000");
    EXPECT_EQ(format_fact_time(0), "19700101000000");
    EXPECT_EQ(format_fact_time(4070908800), "20990101000000");
}

// Names go out as stored: spaces, quotes, UTF-8 and bytes that are no
// UTF-8 at all, in every one of the three line forms.
TEST(ListingLines, NamesAsStoredInEveryForm)
{
    const std::vector<std::string> names = {
        "hello.txt", "with space", "  leading and trailing  ", "say \"hi\"", "it's", "caf\xc3\xa9 \xe2\x82\xac.txt",
        "\xff\xfe raw", "-dash", "semi;colon=x",
    };
    ListingContext context;
    context.now = NOW;
    context.identity = user(1000, 1000);
    const struct stat file = status(S_IFREG | 0644, 6, 1709208000);
    const struct stat directory = status(S_IFDIR | 0755, 4096, 1709208000);
    for (const std::string& name : names) {
        const ListingEntry entry{name, false, &file, "bob", "staff", &directory};
        EXPECT_EQ(line_of(format_ls_line, context, entry), "-rw-r--r-- 1 bob staff 6 Feb 29  2024 " + name + "\r\n");
        EXPECT_EQ(line_of(format_name_line, context, entry), name + "\r\n");
        EXPECT_EQ(line_of(format_facts_line, context, entry),
                  "type=file;size=6;modify=20240229120000;perm=drw;unique=2049-1a2b3c; " + name + "\r\n");
    }
}

TEST(ListingLines, LsLineColumns)
{
    ListingContext context;
    context.now = NOW;
    struct stat big = status(S_IFREG | 0600, 5368709120LL, NOW - 3600, 0, 0);
    struct stat dir = status(S_IFDIR | 0750, 4096, 1764652020, 1001, 50);
    dir.st_nlink = 7;
    const struct stat link = status(S_IFLNK | 0777, 11, 4070908800, 1000, 1000);
    struct Case {
        ListingEntry entry;
        const char* line;
    };
    const Case cases[] = {
        {{"big.iso", false, &big, "root", "root"}, "-rw------- 1 root root 5368709120 Dec 22 10:48 big.iso\r\n"},
        // No names known: the numbers.
        {{"pub", true, &dir, "", ""}, "drwxr-x--- 7 1001 50 4096 Dec  2 05:07 pub\r\n"},
        {{"pub", true, &dir, "ann", ""}, "drwxr-x--- 7 ann 50 4096 Dec  2 05:07 pub\r\n"},
        // A link shown as itself: its own letter, no target.
        {{"outside", false, &link, "bob", "bob"}, "lrwxrwxrwx 1 bob bob 11 Jan  1  2099 outside\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line_of(format_ls_line, context, c.entry), c.line) << c.line;
}

TEST(ListingLines, FactsForEachType)
{
    ListingContext context;
    context.now = NOW;
    context.identity = user(1000, 1000);
    context.canAppend = true;
    context.canRename = true;
    const struct stat root = status(S_IFDIR | 0755, 4096, 1709208000);
    const struct stat dir = status(S_IFDIR | 0755, 4096, 1764652020);
    const struct stat file = status(S_IFREG | 0644, 0, 946684799);
    const struct stat link = status(S_IFLNK | 0777, 3, 946684799);
    const struct stat fifo = status(S_IFIFO | 0644, 0, 946684799);
    struct Case {
        ListingEntry entry;
        const char* line;
    };
    const Case cases[] = {
        {{".", true, &dir, "", "", &root}, "type=cdir;modify=20251202050700;perm=cdeflmp;unique=2049-1a2b3c; .\r\n"},
        {{"..", true, &root, "", "", nullptr}, "type=pdir;modify=20240229120000;perm=celmp;unique=2049-1a2b3c; ..\r\n"},
        {{"sub", true, &dir, "", "", &dir},
         "type=dir;modify=20251202050700;perm=cdeflmp;unique=2049-1a2b3c; sub\r\n"},
        {{"empty", false, &file, "", "", &dir},
         "type=file;size=0;modify=19991231235959;perm=adfrw;unique=2049-1a2b3c; empty\r\n"},
        {{"out", false, &link, "", "", &dir},
         "type=OS.unix=slink;size=3;modify=19991231235959;perm=df;unique=2049-1a2b3c; out\r\n"},
        {{"pipe", false, &fifo, "", "", &dir},
         "type=file;size=0;modify=19991231235959;perm=df;unique=2049-1a2b3c; pipe\r\n"},
        // MLST names the path.
        {{"/pub/a b", false, &file, "", "", &dir},
         "type=file;size=0;modify=19991231235959;perm=adfrw;unique=2049-1a2b3c; /pub/a b\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line_of(format_facts_line, context, c.entry), c.line) << c.line;
}

// What the session may do, from the mode bits of the entry and of the
// directory that holds it, for the superuser, the owner, a member of the
// group (as primary or supplementary group) and anyone else.
TEST(ListingPerm, FromModeBitsIdentityAndSession)
{
    const platform::Identity root = user(0, 0);
    const platform::Identity owner = user(1000, 1000);
    const platform::Identity member = user(2000, 3000, {50, 1000});
    const platform::Identity other = user(2000, 3000);
    const struct stat openDir = status(S_IFDIR | 0777, 4096);
    const struct stat ownDir = status(S_IFDIR | 0755, 4096);
    const struct stat sticky = status(S_IFDIR | 01777, 4096, NOW, 1);
    const struct stat lockedDir = status(S_IFDIR | 0555, 4096);
    struct Case {
        const char* what;
        platform::Identity identity;
        struct stat info;
        const struct stat* parent;
        bool readOnly;
        bool commands; // APPE and RNFR/RNTO exist
        const char* perm;
    };
    const Case cases[] = {
        {"owner's file", owner, status(S_IFREG | 0644), &ownDir, false, true, "adfrw"},
        {"owner's file, no APPE or RNFR", owner, status(S_IFREG | 0644), &ownDir, false, false, "drw"},
        {"owner's file, read-only session", owner, status(S_IFREG | 0644), &ownDir, true, true, "r"},
        {"owner's read-only file", owner, status(S_IFREG | 0444), &ownDir, false, true, "dfr"},
        {"owner's file in a locked directory", owner, status(S_IFREG | 0644), &lockedDir, false, true, "arw"},
        {"owner's file, parent outside", owner, status(S_IFREG | 0644), nullptr, false, true, "arw"},
        {"group member's file", member, status(S_IFREG | 0664), &ownDir, false, true, "arw"},
        {"group member in an open directory", member, status(S_IFREG | 0640), &openDir, false, true, "dfr"},
        {"someone else's file", other, status(S_IFREG | 0640), &ownDir, false, true, ""},
        {"someone else's world-readable file", other, status(S_IFREG | 0604), &openDir, false, true, "dfr"},
        {"someone else's file in a sticky directory", other, status(S_IFREG | 0666), &sticky, false, true, "arw"},
        {"own file in a sticky directory", owner, status(S_IFREG | 0644), &sticky, false, true, "adfrw"},
        {"superuser, any bits", root, status(S_IFREG | 0000), &lockedDir, false, true, "adfrw"},
        {"superuser, read-only session", root, status(S_IFREG | 0000), &lockedDir, true, true, "r"},
        {"owner's directory", owner, status(S_IFDIR | 0755), &ownDir, false, true, "cdeflmp"},
        {"owner's directory, read-only session", owner, status(S_IFDIR | 0755), &ownDir, true, true, "el"},
        {"owner's directory, no RNFR", owner, status(S_IFDIR | 0755), &ownDir, false, false, "cdelmp"},
        {"owner's search-only directory", owner, status(S_IFDIR | 0311), &ownDir, false, true, "cdefmp"},
        {"owner's list-only directory", owner, status(S_IFDIR | 0444), nullptr, false, true, ""},
        {"the root", owner, status(S_IFDIR | 0755), nullptr, false, true, "celmp"},
        {"someone else's directory", other, status(S_IFDIR | 0755), &openDir, false, true, "defl"},
        {"superuser's view of a closed directory", root, status(S_IFDIR | 0000), &ownDir, false, true, "cdeflmp"},
        {"a link shown as itself", owner, status(S_IFLNK | 0777), &ownDir, false, true, "df"},
        {"a link shown as itself, read-only", owner, status(S_IFLNK | 0777), &ownDir, true, true, ""},
    };
    for (const Case& c : cases) {
        ListingContext context;
        context.now = NOW;
        context.identity = c.identity;
        context.readOnly = c.readOnly;
        context.canAppend = c.commands;
        context.canRename = c.commands;
        const ListingEntry entry{"x", S_ISDIR(c.info.st_mode), &c.info, "", "", c.parent};
        EXPECT_EQ(fact_perm(context, entry), c.perm) << c.what;
    }
}

TEST(ListingLines, AnUnknownStatusOrALineThatDoesNotFitGivesNoLine)
{
    ListingContext context;
    context.now = NOW;
    const ListingEntry unknown{"gone", false, nullptr, "", "", nullptr};
    EXPECT_EQ(line_of(format_ls_line, context, unknown), "");
    EXPECT_EQ(line_of(format_facts_line, context, unknown), "");
    // NLST needs no status.
    EXPECT_EQ(line_of(format_name_line, context, unknown), "gone\r\n");

    const struct stat file = status(S_IFREG | 0644, 6, 1709208000);
    const ListingEntry entry{"hello.txt", false, &file, "bob", "staff", nullptr};
    const std::string whole = line_of(format_ls_line, context, entry);
    ASSERT_FALSE(whole.empty());
    // The line and its terminator fit exactly; one byte less does not.
    EXPECT_EQ(line_of(format_ls_line, context, entry, whole.size() + 1), whole);
    EXPECT_EQ(line_of(format_ls_line, context, entry, whole.size()), "");
    EXPECT_EQ(line_of(format_name_line, context, entry, 4), "");
    EXPECT_EQ(line_of(format_facts_line, context, entry, 20), "");
}

// The classic line keeps its form: the type letter from the entry itself,
// the name, LF CR.
TEST(ListingLines, ClassicLineIgnoresTheStatus)
{
    ListingContext context;
    const struct stat target = status(S_IFDIR | 0755);
    EXPECT_EQ(line_of(format_classic_listing_line, context, {"dir", true, nullptr, "", "", nullptr}), "ddir\n\r");
    EXPECT_EQ(line_of(format_classic_listing_line, context, {"link_to_dir", false, &target, "", "", nullptr}), "flink_to_dir\n\r");
    EXPECT_EQ(line_of(format_classic_listing_line, context, {"with space", false, nullptr, "", "", nullptr}), "fwith space\n\r");
}

} // namespace
