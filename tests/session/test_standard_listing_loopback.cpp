// The standard dialect's listings against the real server: LIST with and
// without options, of a directory, a file and a missing path; NLST; MLSD and
// MLST with their facts, for a writable and a read-only account; empty
// directories; and links that stay inside the root (shown as what they point
// to) or lead out of it (shown as the link, never as what lies outside).
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace kt;

constexpr std::time_t LEAP_DAY = 1709208000;    // 2024-02-29 12:00:00 UTC
constexpr std::time_t CENTURY_END = 946684799;  // 1999-12-31 23:59:59 UTC
constexpr std::time_t FUTURE = 4070908800;      // 2099-01-01 00:00:00 UTC
constexpr std::time_t ROOT_TIME = 1720083900;   // 2024-07-04 09:05:00 UTC
constexpr std::time_t LINK_TIME = 1678869000;   // 2023-03-15 08:30:00 UTC

const std::string CAFE = "caf\xc3\xa9 \xe2\x82\xac.txt";
const std::string QUOTED = "say \"hi\" now.txt";

const std::string OPENING = "150 Opening data connection.\r\n";
const std::string DONE = "226 Transfer complete.\r\n";
const std::string NOT_AVAILABLE = "550 File not available.\r\n";

Server::Options standard()
{
    Server::Options options;
    options.limits = TEST_LIMITS + "profile = \"standard\"\n";
    options.accounts = {{"bob", "secret"}, {"reader", "secret", "", "read_only = true"}};
    return options;
}

void set_time(const std::string& path, std::time_t seconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat status_of(const std::string& path, bool follow = true)
{
    struct stat info {};
    EXPECT_EQ(follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// "root root": the names the system gives the test's own user and group.
std::string owner_and_group()
{
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    return (user != nullptr ? std::string(user->pw_name) : std::to_string(::geteuid())) + " " +
           (grp != nullptr ? std::string(grp->gr_name) : std::to_string(::getegid()));
}

std::string unique_of(const struct stat& info)
{
    char text[64];
    std::snprintf(text, sizeof text, "%llu-%llx", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    return text;
}

class StandardListing : public ::testing::Test {
protected:
    Server server{standard()};
    StdClient client;

    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        make_tree();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
    }

    [[nodiscard]] std::string at(const std::string& name) const { return server.root_path(name); }

    void file(const std::string& name, const std::string& content, std::time_t modified)
    {
        write_file(at(name), content);
        ASSERT_EQ(::chmod(at(name).c_str(), 0644), 0);
        set_time(at(name), modified);
    }
    void link(const std::string& name, const std::string& target)
    {
        ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0);
        set_time(at(name), LINK_TIME);
    }
    void directory(const std::string& name, std::time_t modified)
    {
        ASSERT_EQ(::chmod(at(name).c_str(), 0755), 0);
        set_time(at(name), modified);
    }

    void make_tree()
    {
        file("hello.txt", "hello!", LEAP_DAY);
        file(".hidden", "h", CENTURY_END);
        file(QUOTED, "q", FUTURE);
        file(CAFE, "", LEAP_DAY);
        make_dir(at("pub"));
        file("pub/inner.txt", "inner", CENTURY_END);
        file("pub/.dot", "", CENTURY_END);
        make_dir(at("empty"));
        // Outside the root, beside it: never described.
        write_file(server.folder("secret.txt"), std::string(1234, 's'));
        link("inside", "hello.txt");
        link("pubLink", "pub");
        link("outside", "../secret.txt");
        link("dangling", "nowhere");
        link("up", "..");
        directory("pub", LEAP_DAY);
        directory("empty", FUTURE);
        directory(".", ROOT_TIME);
    }

    // A listing command's data, checking the 150 before it and the 226 after.
    std::string listed(const std::string& command)
    {
        DataListener listener;
        TransferResult result = receive_transfer(client, listener, command);
        EXPECT_EQ(result.preliminary, OPENING) << command;
        EXPECT_TRUE(result.connected) << command;
        EXPECT_EQ(result.final, DONE) << command;
        return result.data;
    }

    // A listing command refused before any 150: its reply, and no data
    // connection was made.
    std::string refused(const std::string& command)
    {
        DataListener listener;
        EXPECT_EQ(client.port(listener), "200 PORT command successful.\r\n");
        const std::string reply = client.command(command);
        EXPECT_FALSE(listener.accept(300ms).has_value()) << command;
        return reply;
    }

    // The ls -l line of a directory of the tree (its link count and size are
    // the file system's).
    std::string dir_line(const std::string& path, const std::string& date, const std::string& name)
    {
        const struct stat info = status_of(at(path));
        return "drwxr-xr-x " + std::to_string(info.st_nlink) + " " + owner_and_group() + " " +
               std::to_string(info.st_size) + " " + date + " " + name + "\r\n";
    }
    std::string file_line(const std::string& size, const std::string& date, const std::string& name)
    {
        return "-rw-r--r-- 1 " + owner_and_group() + " " + size + " " + date + " " + name + "\r\n";
    }
    std::string link_line(const std::string& size, const std::string& name)
    {
        return "lrwxrwxrwx 1 " + owner_and_group() + " " + size + " Mar 15  2023 " + name + "\r\n";
    }

    // The root's lines in name order, dot files first when asked.
    std::string root_lines(bool dotFiles)
    {
        std::string lines = dotFiles ? file_line("1", "Dec 31  1999", ".hidden") : "";
        lines += file_line("0", "Feb 29  2024", CAFE);
        lines += link_line("7", "dangling");
        lines += dir_line("empty", "Jan  1  2099", "empty");
        lines += file_line("6", "Feb 29  2024", "hello.txt");
        lines += file_line("6", "Feb 29  2024", "inside");
        lines += link_line("13", "outside");
        lines += dir_line("pub", "Feb 29  2024", "pub");
        lines += dir_line("pub", "Feb 29  2024", "pubLink");
        lines += file_line("1", "Jan  1  2099", QUOTED);
        lines += link_line("2", "up");
        return lines;
    }

    // Whether the session's command table has the command (from HELP).
    bool has_command(const std::string& word)
    {
        const std::string help = client.command("HELP");
        EXPECT_EQ(help.rfind("214-", 0), 0u) << help;
        return help.find(" " + word + " ") != std::string::npos;
    }
};

TEST_F(StandardListing, ListShowsTheDirectoryInLsForm)
{
    struct Case {
        const char* command;
        bool dotFiles;
    };
    const Case cases[] = {
        {"LIST", false},   {"LIST -l", false}, {"LIST -a", true},    {"LIST -la", true},   {"LIST -al", true},
        {"LIST -A", true}, {"LIST /", false},  {"LIST -la /", true}, {"LIST ../..", false}, {"LIST -l .", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listed(c.command), root_lines(c.dotFiles)) << c.command;
}

TEST_F(StandardListing, ListOfADirectoryAFileOrALink)
{
    const std::string inner = file_line("5", "Dec 31  1999", "inner.txt");
    const std::string dot = file_line("0", "Dec 31  1999", ".dot");
    EXPECT_EQ(listed("LIST pub"), inner);
    EXPECT_EQ(listed("LIST -a /pub/"), dot + inner);
    // A link to a directory inside lists that directory.
    EXPECT_EQ(listed("LIST -la pubLink"), dot + inner);
    // A file lists its own line under its name as stored.
    EXPECT_EQ(listed("LIST hello.txt"), file_line("6", "Feb 29  2024", "hello.txt"));
    EXPECT_EQ(listed("LIST -l /pub/inner.txt"), inner);
    EXPECT_EQ(listed("LIST " + QUOTED), file_line("1", "Jan  1  2099", QUOTED));
    EXPECT_EQ(listed("LIST " + CAFE), file_line("0", "Feb 29  2024", CAFE));
    // Links that lead out of the root, or nowhere, are shown as links.
    EXPECT_EQ(listed("LIST outside"), link_line("13", "outside"));
    EXPECT_EQ(listed("LIST up"), link_line("2", "up"));
    EXPECT_EQ(listed("LIST dangling"), link_line("7", "dangling"));
    // An empty directory: no line, and no error.
    EXPECT_EQ(listed("LIST empty"), "");
    EXPECT_EQ(listed("LIST -a empty"), "");
    ASSERT_EQ(client.command("CWD pub"), "250 Directory successfully changed.\r\n");
    EXPECT_EQ(listed("LIST"), inner);
    EXPECT_EQ(listed("LIST .."), root_lines(false));
}

// An owner or group the system has no name for is shown by its number.
TEST_F(StandardListing, AnOwnerWithoutANameShowsItsNumber)
{
    constexpr uid_t NAMELESS = 54321;
    ASSERT_EQ(::getpwuid(NAMELESS), nullptr);
    ASSERT_EQ(::getgrgid(NAMELESS), nullptr);
    if (::lchown(at("hello.txt").c_str(), NAMELESS, NAMELESS) != 0)
        GTEST_SKIP() << "the tests may not give a file away here";
    EXPECT_EQ(listed("LIST hello.txt"), "-rw-r--r-- 1 54321 54321 6 Feb 29  2024 hello.txt\r\n");
    // The names of the others are still looked up.
    EXPECT_EQ(listed("LIST inside"), "-rw-r--r-- 1 54321 54321 6 Feb 29  2024 inside\r\n");
    EXPECT_EQ(listed("LIST /pub/inner.txt"), file_line("5", "Dec 31  1999", "inner.txt"));
}

TEST_F(StandardListing, ABadPathIsRefusedBeforeAny150)
{
    for (const char* command : {"LIST missing", "LIST -la missing", "LIST pub/missing", "LIST hello.txt/x",
                                "LIST up/secret.txt", "NLST missing", "NLST -a /nowhere/"}) {
        EXPECT_EQ(refused(command), NOT_AVAILABLE) << command;
    }
    // The session goes on.
    EXPECT_EQ(client.command("PWD"), "257 \"/\" is the current directory.\r\n");
    EXPECT_EQ(listed("NLST pub"), "inner.txt\r\n");
}

TEST_F(StandardListing, NlstSendsBareNames)
{
    const std::string names = CAFE + "\r\ndangling\r\nempty\r\nhello.txt\r\ninside\r\noutside\r\npub\r\npubLink\r\n" +
                              QUOTED + "\r\nup\r\n";
    EXPECT_EQ(listed("NLST"), names);
    EXPECT_EQ(listed("NLST -a"), ".hidden\r\n" + names);
    EXPECT_EQ(listed("NLST /pub"), "inner.txt\r\n");
    EXPECT_EQ(listed("NLST -a pubLink"), ".dot\r\ninner.txt\r\n");
    EXPECT_EQ(listed("NLST hello.txt"), "hello.txt\r\n");
    EXPECT_EQ(listed("NLST empty"), "");
}

// MLSD and MLST facts, for the writable account here and the read-only one
// below. What may be appended or renamed depends on the dialect having APPE
// and RNFR with RNTO.
class StandardFacts : public StandardListing {
protected:
    struct Perms {
        std::string file, dir, link, root;
    };

    Perms writable()
    {
        const bool append = has_command("APPE");
        const bool rename = has_command("RNFR") && has_command("RNTO");
        // The tests run with the rights of the files' owner or more: only
        // the session and the commands limit what may be done.
        return Perms{std::string(append ? "a" : "") + "d" + (rename ? "f" : "") + "rw",
                     std::string("cde") + (rename ? "f" : "") + "lmp", std::string("d") + (rename ? "f" : ""),
                     "celmp"};
    }

    static std::string fact(const std::string& type, const std::string& size, const std::string& modify,
                            const std::string& perm, const struct stat& info, const std::string& name)
    {
        return "type=" + type + ";" + (size.empty() ? "" : "size=" + size + ";") + "modify=" + modify +
               ";perm=" + perm + ";unique=" + unique_of(info) + "; " + name + "\r\n";
    }

    std::string root_facts(const Perms& perm)
    {
        const std::string link = "20230315083000";
        return fact("cdir", "", "20240704090500", perm.root, status_of(at(".")), ".") +
               fact("file", "1", "19991231235959", perm.file, status_of(at(".hidden")), ".hidden") +
               fact("file", "0", "20240229120000", perm.file, status_of(at(CAFE)), CAFE) +
               fact("OS.unix=slink", "7", link, perm.link, status_of(at("dangling"), false), "dangling") +
               fact("dir", "", "20990101000000", perm.dir, status_of(at("empty")), "empty") +
               fact("file", "6", "20240229120000", perm.file, status_of(at("hello.txt")), "hello.txt") +
               fact("file", "6", "20240229120000", perm.file, status_of(at("hello.txt")), "inside") +
               fact("OS.unix=slink", "13", link, perm.link, status_of(at("outside"), false), "outside") +
               fact("dir", "", "20240229120000", perm.dir, status_of(at("pub")), "pub") +
               fact("dir", "", "20240229120000", perm.dir, status_of(at("pub")), "pubLink") +
               fact("file", "1", "20990101000000", perm.file, status_of(at(QUOTED)), QUOTED) +
               fact("OS.unix=slink", "2", link, perm.link, status_of(at("up"), false), "up");
    }

    std::string pub_facts(const Perms& perm)
    {
        return fact("cdir", "", "20240229120000", perm.dir, status_of(at("pub")), ".") +
               fact("pdir", "", "20240704090500", perm.root, status_of(at(".")), "..") +
               fact("file", "0", "19991231235959", perm.file, status_of(at("pub/.dot")), ".dot") +
               fact("file", "5", "19991231235959", perm.file, status_of(at("pub/inner.txt")), "inner.txt");
    }

    static std::string mlst(const std::string& path, const std::string& line)
    {
        return "250-Listing " + path + "\r\n " + line + "250 End\r\n";
    }

    // MLSD and MLST over the whole tree with the perms the session shows.
    void check_facts(const Perms& perm)
    {
        EXPECT_EQ(listed("MLSD"), root_facts(perm));
        EXPECT_EQ(listed("MLSD /"), root_facts(perm));
        EXPECT_EQ(listed("MLSD pub"), pub_facts(perm));
        // A link to a directory inside lists it; its parent is the link's.
        EXPECT_EQ(listed("MLSD pubLink"), pub_facts(perm));
        EXPECT_EQ(listed("MLSD empty"), fact("cdir", "", "20990101000000", perm.dir, status_of(at("empty")), ".") +
                                            fact("pdir", "", "20240704090500", perm.root, status_of(at(".")), ".."));

        EXPECT_EQ(client.command("MLST hello.txt"),
                  mlst("/hello.txt", fact("file", "6", "20240229120000", perm.file, status_of(at("hello.txt")),
                                          "/hello.txt")));
        EXPECT_EQ(client.command("MLST /pub/../inside"),
                  mlst("/inside", fact("file", "6", "20240229120000", perm.file, status_of(at("hello.txt")),
                                       "/inside")));
        EXPECT_EQ(client.command("MLST " + CAFE),
                  mlst("/" + CAFE, fact("file", "0", "20240229120000", perm.file, status_of(at(CAFE)), "/" + CAFE)));
        EXPECT_EQ(client.command("MLST outside"),
                  mlst("/outside", fact("OS.unix=slink", "13", "20230315083000", perm.link,
                                        status_of(at("outside"), false), "/outside")));
        EXPECT_EQ(client.command("MLST"),
                  mlst("/", fact("dir", "", "20240704090500", perm.root, status_of(at(".")), "/")));
        ASSERT_EQ(client.command("CWD pub"), "250 Directory successfully changed.\r\n");
        EXPECT_EQ(client.command("MLST"),
                  mlst("/pub", fact("dir", "", "20240229120000", perm.dir, status_of(at("pub")), "/pub")));
        EXPECT_EQ(client.command("MLST inner.txt"),
                  mlst("/pub/inner.txt", fact("file", "5", "19991231235959", perm.file,
                                              status_of(at("pub/inner.txt")), "/pub/inner.txt")));
        EXPECT_EQ(listed("MLSD"), pub_facts(perm));
    }
};

TEST_F(StandardFacts, MlsdAndMlstForAWritableAccount)
{
    check_facts(writable());
}

TEST_F(StandardFacts, MlsdAndMlstForAReadOnlyAccount)
{
    StdClient reader;
    ASSERT_TRUE(reader.connect(server.port()));
    ASSERT_TRUE(reader.login("reader", "secret"));
    std::swap(client, reader);
    check_facts(Perms{"r", "el", "", "el"});
}

TEST_F(StandardFacts, MlsdListsDirectoriesOnlyAndMlstNeedsAnEntry)
{
    for (const char* command : {"MLSD hello.txt", "MLSD outside", "MLSD up", "MLSD dangling", "MLSD pub/inner.txt"})
        EXPECT_EQ(refused(command), "501 Not a directory.\r\n") << command;
    for (const char* command : {"MLSD missing", "MLSD up/secret.txt"})
        EXPECT_EQ(refused(command), NOT_AVAILABLE) << command;
    EXPECT_EQ(client.command("MLST missing"), NOT_AVAILABLE);
    EXPECT_EQ(client.command("MLST up/secret.txt"), NOT_AVAILABLE);
    // MLSD takes no options: "-a" is a name.
    EXPECT_EQ(refused("MLSD -a"), NOT_AVAILABLE);
}

// Nothing of what lies outside the root reaches the client: not the size
// of the file a link leads to, nor the root's parent as a "pdir".
TEST_F(StandardFacts, NothingOutsideTheRootIsDescribed)
{
    const struct stat secret = status_of(server.folder("secret.txt"));
    const struct stat parent = status_of(server.folder(""));
    const std::string secretUnique = "unique=" + unique_of(secret) + ";";
    const std::string parentUnique = "unique=" + unique_of(parent) + ";";
    for (const char* command : {"LIST -la", "LIST outside", "LIST up", "MLSD", "MLSD /", "NLST -a"}) {
        const std::string data = listed(command);
        EXPECT_EQ(data.find(" 1234 "), std::string::npos) << command << ": " << printable(data);
        EXPECT_EQ(data.find("size=1234;"), std::string::npos) << command << ": " << printable(data);
        EXPECT_EQ(data.find(secretUnique), std::string::npos) << command;
        EXPECT_EQ(data.find(parentUnique), std::string::npos) << command;
        EXPECT_EQ(data.find("type=pdir"), std::string::npos) << command;
        EXPECT_EQ(data.find("secret"), std::string::npos) << command;
    }
    for (const char* command : {"MLST outside", "MLST up", "MLST /.."}) {
        const std::string reply = client.command(command);
        EXPECT_EQ(reply.find(secretUnique), std::string::npos) << command;
        EXPECT_EQ(reply.find(parentUnique), std::string::npos) << command;
    }
}

TEST_F(StandardFacts, FeatAdvertisesMlst)
{
    const std::string feat = client.command("FEAT");
    EXPECT_NE(feat.find("\r\n MLST type*;size*;modify*;perm*;unique*;\r\n"), std::string::npos) << feat;
    EXPECT_EQ(feat.substr(feat.size() - 9), "211 End\r\n");
}

} // namespace
