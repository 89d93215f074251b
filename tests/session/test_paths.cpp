// Paths and the directory commands against the real server and a real root
// folder: the builder's rules seen through CWD, PWD and RETR, the commands'
// replies and effects on disk, and a table of names that try to leave the
// root, none of which may touch anything outside it.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace {

using namespace kt;
using namespace kt::reply;
using namespace std::string_literals;
namespace fs = std::filesystem;

class Paths : public LoggedInTest {
protected:
    std::string pwd() { return client.command("PWD"); }
    // Goes to dir (a client path) and checks that the server agrees.
    void go_to(const std::string& dir)
    {
        ASSERT_EQ(client.command("CWD " + dir), DIR_CHANGED) << dir;
        ASSERT_EQ(pwd(), current_dir(dir));
    }
    std::string retrieve(const std::string& name)
    {
        DataListener listener;
        TransferResult result = receive_transfer(client, listener, "RETR " + name);
        EXPECT_EQ(result.final, TRANSFER_DONE) << printable(result.preliminary);
        return result.data;
    }
};

TEST_F(Paths, PwdShowsTheRootAndIgnoresItsArgument)
{
    EXPECT_EQ(pwd(), "257 Current directory is [\\]\n\r");
    EXPECT_EQ(client.command("PWD \\elsewhere"), "257 Current directory is [\\]\n\r");
}

// The builder's examples: a relative name from the current directory, one
// with a leading backslash from the root, a lone backslash for the root.
TEST_F(Paths, NamesResolveFromTheCurrentDirectoryOrTheRoot)
{
    make_dir(at("pub"));
    make_dir(at("x"));
    write_file(at("a.txt"), "root a");
    write_file(at("pub/a.txt"), "pub a");
    write_file(at("x/y"), "x y");

    EXPECT_EQ(retrieve("a.txt"), "root a");
    go_to("\\pub");
    EXPECT_EQ(retrieve("a.txt"), "pub a");
    EXPECT_EQ(retrieve("\\x\\y"), "x y");
    EXPECT_EQ(retrieve("\\a.txt"), "root a");
    // A slash separates as a backslash does, but only a leading backslash
    // starts from the root.
    make_dir(at("pub/x"));
    write_file(at("pub/x/y"), "pub x y");
    EXPECT_EQ(retrieve("/x/y"), "pub x y");
    EXPECT_EQ(retrieve("x/y"), "pub x y");
    EXPECT_EQ(retrieve("\\x/y"), "x y");
    EXPECT_EQ(client.command("CWD \\"), DIR_CHANGED);
    EXPECT_EQ(pwd(), current_dir("\\"));
}

// CWD, step by step: each row is a command, its reply and PWD after it.
struct CwdStep {
    std::string command;
    std::string reply;
    std::string dirAfter;
};

struct CwdCase {
    const char* name;
    std::string start; // where the session goes first
    std::vector<CwdStep> steps;
};
void PrintTo(const CwdCase& c, std::ostream* out)
{
    *out << c.name;
}

class Cwd : public Paths, public ::testing::WithParamInterface<CwdCase> {};

TEST_P(Cwd, ChangesTheCurrentDirectoryAsTheClientTypedIt)
{
    make_dir(at("a/b"));
    make_dir(at("pub"));
    write_file(at("readme.txt"), "text");
    const CwdCase& c = GetParam();
    if (c.start != "\\")
        go_to(c.start);
    for (const CwdStep& step : c.steps) {
        EXPECT_EQ(client.command(step.command), step.reply) << step.command;
        EXPECT_EQ(pwd(), current_dir(step.dirAfter)) << step.command;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Cwd,
    ::testing::Values(
        CwdCase{"UpToTheRootAndNoFurther",
                "\\a\\b",
                {{"CWD ..", DIR_CHANGED, "\\a"}, {"CWD ..", DIR_CHANGED, "\\"}, {"CWD ..", NO_SUCH_DIR, "\\"}}},
        CwdCase{"DotGoesToTheRoot", "\\a\\b", {{"CWD .", DIR_CHANGED, "\\"}}},
        CwdCase{"TrailingBackslashIsDropped", "\\", {{"CWD pub\\", DIR_CHANGED, "\\pub"}}},
        CwdCase{"LoneBackslashIsTheRoot", "\\a\\b", {{"CWD \\", DIR_CHANGED, "\\"}}},
        CwdCase{"RelativeFromASubdirectory", "\\a", {{"CWD b", DIR_CHANGED, "\\a\\b"}}},
        CwdCase{"FromTheRootWhateverTheCurrent", "\\pub", {{"CWD \\a\\b", DIR_CHANGED, "\\a\\b"}}},
        CwdCase{"AFileSatisfiesTheProbe", "\\", {{"CWD readme.txt", DIR_CHANGED, "\\readme.txt"}}},
        CwdCase{"MissingIsRefused", "\\pub", {{"CWD nothing", NO_SUCH_DIR, "\\pub"}}},
        CwdCase{"NoWildcards", "\\", {{"CWD p*", NO_SUCH_DIR, "\\"}, {"CWD pu?", NO_SUCH_DIR, "\\"}}},
        // Kept with backslashes only, one before each name: CWD .. goes up
        // one name at a time whichever separators were typed.
        CwdCase{"SlashesAreKeptAsBackslashes",
                "\\",
                {{"CWD a/b", DIR_CHANGED, "\\a\\b"}, {"CWD ..", DIR_CHANGED, "\\a"}, {"CWD ..", DIR_CHANGED, "\\"}}},
        CwdCase{"RunsOfSeparatorsAreOne",
                "\\",
                {{"CWD a//b/", DIR_CHANGED, "\\a\\b"},
                 {"CWD ..", DIR_CHANGED, "\\a"},
                 {"CWD \\\\a\\/b", DIR_CHANGED, "\\a\\b"},
                 {"CWD ..", DIR_CHANGED, "\\a"}}},
        CwdCase{"ASlashNameGoesBelowTheCurrent", "\\a", {{"CWD /b", DIR_CHANGED, "\\a\\b"}, {"CWD ..", DIR_CHANGED, "\\a"}}},
        CwdCase{"ParentComponentsAreRefused",
                "\\a",
                {{"CWD ..\\x", NO_SUCH_DIR, "\\a"},
                 {"CWD a\\..\\..\\b", NO_SUCH_DIR, "\\a"},
                 {"CWD ../x", NO_SUCH_DIR, "\\a"},
                 {"CWD b\\..", NO_SUCH_DIR, "\\a"}}},
        CwdCase{"WithoutArgumentShowsTheDirectory",
                "\\pub",
                {{"CWD", current_dir("\\pub"), "\\pub"}, {"CWD    ", current_dir("\\pub"), "\\pub"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The probe keeps every built path, root included, under 260 characters.
TEST_F(Paths, CwdRefusesABuiltPathOf260CharactersOrMore)
{
    // The built path is the root, a backslash and the name.
    const std::size_t rootLength = server.root().size();
    ASSERT_LT(rootLength + 1, 259u - 10);
    const std::string fits(259 - rootLength - 1, 'd');
    const std::string tooLong(260 - rootLength - 1, 'e');
    ASSERT_LE(tooLong.size(), 255u);
    make_dir(at(fits));
    make_dir(at(tooLong));

    EXPECT_EQ(client.command("CWD " + tooLong), NO_SUCH_DIR);
    EXPECT_EQ(pwd(), current_dir("\\"));
    EXPECT_EQ(client.command("CWD " + fits), DIR_CHANGED);
    EXPECT_EQ(pwd(), current_dir("\\" + fits));
}

// MKD, RMD and DELE on a fixed layout: the reply and what is on disk after.
struct DirCommandCase {
    const char* name;
    std::string command;
    std::string reply;
    std::string path;   // checked after the command, relative to the root ("" for none)
    fs::file_type type; // what path must be then (not_found: gone)
};
void PrintTo(const DirCommandCase& c, std::ostream* out)
{
    *out << c.name;
}

class DirCommands : public Paths, public ::testing::WithParamInterface<DirCommandCase> {};

TEST_P(DirCommands, ReplyAndEffectOnDisk)
{
    make_dir(at("empty"));
    make_dir(at("full"));
    write_file(at("full/x"), "x");
    write_file(at("f.txt"), "f");
    const DirCommandCase& c = GetParam();
    EXPECT_EQ(client.command(c.command), c.reply) << c.command;
    if (!c.path.empty()) {
        std::error_code ignored;
        EXPECT_EQ(fs::symlink_status(at(c.path), ignored).type(), c.type) << c.path;
    }
    // Nothing beside the root is ever created.
    EXPECT_FALSE(exists(server.root() + "/../x"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirCommands,
    ::testing::Values(
        DirCommandCase{"MkdCreates", "MKD new", DIR_CREATED, "new", fs::file_type::directory},
        DirCommandCase{"MkdNested", "MKD \\full\\deeper", DIR_CREATED, "full/deeper", fs::file_type::directory},
        DirCommandCase{"MkdExisting", "MKD empty", DIR_FAILED, "empty", fs::file_type::directory},
        DirCommandCase{"MkdOverAFile", "MKD f.txt", DIR_FAILED, "f.txt", fs::file_type::regular},
        DirCommandCase{"MkdMissingParent", "MKD missing\\new", DIR_FAILED, "missing", fs::file_type::not_found},
        DirCommandCase{"MkdParentRefused", "MKD ../x", DIR_FAILED, "", fs::file_type::none},
        DirCommandCase{"MkdNoArgument", "MKD", DIRNAME_REQUIRED, "", fs::file_type::none},
        DirCommandCase{"MkdOnlySpaces", "MKD    ", DIRNAME_REQUIRED, "", fs::file_type::none},
        DirCommandCase{"RmdRemovesEmpty", "RMD empty", DIR_REMOVED, "empty", fs::file_type::not_found},
        DirCommandCase{"RmdRefusesNonEmpty", "RMD full", DIR_FAILED, "full/x", fs::file_type::regular},
        DirCommandCase{"RmdMissing", "RMD missing", DIR_FAILED, "", fs::file_type::none},
        DirCommandCase{"RmdOfAFile", "RMD f.txt", DIR_FAILED, "f.txt", fs::file_type::regular},
        DirCommandCase{"RmdParentRefused", "RMD empty\\..\\full", DIR_FAILED, "full", fs::file_type::directory},
        DirCommandCase{"RmdNoArgument", "RMD", DIRNAME_REQUIRED, "", fs::file_type::none},
        DirCommandCase{"DeleDeletes", "DELE f.txt", FILE_DELETED, "f.txt", fs::file_type::not_found},
        DirCommandCase{"DeleInASubdirectory", "DELE full\\x", FILE_DELETED, "full/x", fs::file_type::not_found},
        DirCommandCase{"DeleMissing", "DELE missing", FILE_FAILED, "", fs::file_type::none},
        DirCommandCase{"DeleOfADirectory", "DELE empty", FILE_FAILED, "empty", fs::file_type::directory},
        DirCommandCase{"DeleParentRefused", "DELE a\\..\\..\\b", FILE_FAILED, "", fs::file_type::none},
        DirCommandCase{"DeleNoArgument", "DELE", FILENAME_REQUIRED, "", fs::file_type::none}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Paths, DirectoryCommandsWorkFromTheCurrentDirectory)
{
    make_dir(at("pub"));
    go_to("\\pub");
    EXPECT_EQ(client.command("MKD new"), DIR_CREATED);
    EXPECT_TRUE(fs::is_directory(at("pub/new")));
    write_file(at("pub/new/f"), "f");
    EXPECT_EQ(client.command("DELE new\\f"), FILE_DELETED);
    EXPECT_EQ(client.command("RMD new"), DIR_REMOVED);
    EXPECT_FALSE(exists(at("pub/new")));
}

// The root itself: never removed, deleted or overwritten, however named.
class RootNames : public Paths, public ::testing::WithParamInterface<std::string> {};

TEST_P(RootNames, CannotBeRemovedDeletedOrReplaced)
{
    // An empty root would be removable if nothing stood in the way.
    const std::string& name = GetParam();
    EXPECT_EQ(client.command("RMD " + name), DIR_FAILED);
    EXPECT_EQ(client.command("DELE " + name), FILE_FAILED);
    EXPECT_EQ(client.command("STOR " + name), FILE_FAILED);
    EXPECT_EQ(client.command("MKD " + name), DIR_FAILED);
    EXPECT_TRUE(fs::is_directory(server.root()));
    EXPECT_TRUE(fs::is_empty(server.root()));
    EXPECT_EQ(pwd(), current_dir("\\"));
}

INSTANTIATE_TEST_SUITE_P(Spellings, RootNames, ::testing::Values("\\", "/", "\\/", "/\\", ".", "\\.", "./", "\\\\"));

// Names that try to leave the root. Every command gets its own reply, and
// nothing outside the root changes. Where a name stays inside (a doubled
// separator, an absolute-looking name), it works inside the root.
struct EscapeCase {
    const char* name;
    std::string path;
    std::string mkd, cwd, retr, stor, dele, rmd;
};
void PrintTo(const EscapeCase& c, std::ostream* out)
{
    *out << c.name;
}

class Containment : public Paths, public ::testing::WithParamInterface<EscapeCase> {
protected:
    // Everything beside the root: the settings file and a folder of secrets,
    // with their contents.
    std::map<std::string, std::string> outside()
    {
        std::map<std::string, std::string> seen;
        const fs::path top = fs::path(server.root()).parent_path();
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == fs::path(server.root())) {
                it.disable_recursion_pending();
                continue;
            }
            seen[it->path().string()] = it->is_regular_file() ? read_file(it->path().string()) : "(not a file)";
        }
        return seen;
    }
    // A line longer than one receive (65000 bytes) leaves its rest to be
    // answered as further unknown commands; it gets a connection of its own,
    // closed after its first reply, so that those answers never mix with
    // the next command's.
    std::string command(const std::string& line)
    {
        if (line.size() <= 65000)
            return client.command(line);
        FtpClient own;
        if (!own.connect(server.port()) || !own.login("bob", "secret"))
            return "(no connection)";
        return own.command(line);
    }
};

TEST_P(Containment, NoNameReachesOutsideTheRoot)
{
    const fs::path top = fs::path(server.root()).parent_path();
    make_dir((top / "outside").string());
    write_file((top / "outside" / "secret.txt").string(), "secret");
    make_dir(at("sub"));
    ASSERT_EQ(::symlink("../outside", at("escape_dir").c_str()), 0);
    ASSERT_EQ(::symlink((top / "outside" / "secret.txt").c_str(), at("escape_abs").c_str()), 0);
    ASSERT_EQ(::symlink("../kavlune-ftpd.toml", at("escape_settings").c_str()), 0);
    const auto before = outside();
    ASSERT_GE(before.size(), 3u);

    const EscapeCase& c = GetParam();
    EXPECT_EQ(command("MKD " + c.path), c.mkd) << "MKD";
    EXPECT_EQ(command("CWD " + c.path), c.cwd) << "CWD";
    EXPECT_EQ(command("CWD \\"), DIR_CHANGED);
    // RETR and STOR are refused before any data connection: the 450 comes
    // without a 150.
    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    EXPECT_EQ(command("RETR " + c.path), c.retr) << "RETR";
    EXPECT_EQ(command("STOR " + c.path), c.stor) << "STOR";
    EXPECT_EQ(command("DELE " + c.path), c.dele) << "DELE";
    EXPECT_EQ(command("RMD " + c.path), c.rmd) << "RMD";
    EXPECT_FALSE(listener.accept(100ms).has_value());

    EXPECT_EQ(outside(), before);
    EXPECT_EQ(read_file((top / "outside" / "secret.txt").string()), "secret");
}

EscapeCase refused(const char* name, std::string path)
{
    return EscapeCase{name, std::move(path), DIR_FAILED, NO_SUCH_DIR, FILE_FAILED, FILE_FAILED, FILE_FAILED,
                      DIR_FAILED};
}

// A name that lands on a fresh directory inside the root: made, entered,
// neither read nor written nor deleted as a file, removed.
EscapeCase stays_inside(const char* name, std::string path)
{
    return EscapeCase{name, std::move(path), DIR_CREATED, DIR_CHANGED, FILE_FAILED, FILE_FAILED, FILE_FAILED,
                      DIR_REMOVED};
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, Containment,
    ::testing::Values(
        refused("BackslashParent", "..\\x"), refused("SlashParent", "../x"), refused("DeepParent", "a\\..\\..\\b"),
        refused("RootedParent", "\\..\\x"), refused("ParentOfSettings", "..\\kavlune-ftpd.toml"),
        refused("ParentAlone", ".."), refused("ParentTrailing", "sub\\..\\.."),
        stays_inside("DoubledBackslash", "\\\\x"), stays_inside("DoubledSlash", "//x"),
        // Absolute-looking: root/etc does not exist.
        refused("AbsoluteName", "/etc/passwd"),
        stays_inside("ControlByte", "ctl\x01name"), stays_inside("TabAndEscape", "t\tx\x1b[2J"),
        // One component of 300 bytes is longer than any file name.
        refused("Name300Bytes", std::string(300, 'n')),
        // A line longer than the receive buffer is refused as a whole, its
        // tail never runs as a command of its own.
        EscapeCase{"Name70000Bytes", std::string(70000, 'n'), LINE_TOO_LONG, LINE_TOO_LONG, LINE_TOO_LONG,
                   LINE_TOO_LONG, LINE_TOO_LONG, LINE_TOO_LONG},
        refused("ThroughLinkOut", "escape_dir\\secret.txt"), refused("ThroughLinkOutSlash", "escape_dir/new"),
        // Links out of the root, named themselves: not followed; deleting one
        // deletes the link inside the root, never its target.
        EscapeCase{"LinkToOutsideDir", "escape_dir", DIR_FAILED, NO_SUCH_DIR, FILE_FAILED, FILE_FAILED,
                   FILE_DELETED, DIR_FAILED},
        EscapeCase{"LinkToOutsideFile", "escape_abs", DIR_FAILED, NO_SUCH_DIR, FILE_FAILED, FILE_FAILED,
                   FILE_DELETED, DIR_FAILED},
        EscapeCase{"LinkToSettings", "escape_settings", DIR_FAILED, NO_SUCH_DIR, FILE_FAILED, FILE_FAILED,
                   FILE_DELETED, DIR_FAILED}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Paths, LinksThatStayInsideTheRootAreFollowed)
{
    make_dir(at("sub"));
    write_file(at("sub/f.txt"), "inside");
    ASSERT_EQ(::symlink("sub", at("inside_dir").c_str()), 0);
    ASSERT_EQ(::symlink("sub/f.txt", at("inside_file").c_str()), 0);
    EXPECT_EQ(retrieve("inside_file"), "inside");
    EXPECT_EQ(retrieve("inside_dir\\f.txt"), "inside");
    go_to("\\inside_dir");
    EXPECT_EQ(retrieve("f.txt"), "inside");
    EXPECT_EQ(client.command("MKD \\inside_dir\\made"), DIR_CREATED);
    EXPECT_TRUE(fs::is_directory(at("sub/made")));
}

// A NUL ends the received text: what follows it never reaches the builder.
TEST_F(Paths, ANulCutsTheName)
{
    write_file(at("inside.txt"), "inside");
    DataListener listener;
    ASSERT_EQ(client.port(listener), PORT_OK);
    EXPECT_EQ(client.raw_command("RETR inside.txt\0/../../kavlune-ftpd.toml\r\n"s), OPENING_DATA);
    std::optional<Connection> data = listener.accept();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->read_all(), "inside");
    EXPECT_EQ(client.read_reply(), TRANSFER_DONE);
    EXPECT_EQ(client.raw_command("MKD made\0/../../evil\r\n"s), DIR_CREATED);
    EXPECT_TRUE(fs::is_directory(at("made")));
    EXPECT_FALSE(exists(server.root() + "/../evil"));
}

} // namespace
