// The account commands (--add-account, --remove-account, --list-accounts)
// through the real binary, on real settings files: what the edited file
// says line by line, the refusals and the file they leave untouched, the
// lock against a second edit, and the password read from a terminal.
#include "expected_replies.h"
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace kt;

// Each new hash costs 64 MiB and a fraction of a second; on a machine busy
// with the whole suite, much more.
constexpr Millis ARGON2_BOUND = 30000ms;

// A settings folder with a root directory beside the file.
class AccountFiles : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "kavlune-ftpd.toml";

    void SetUp() override { make_dir(dir / "root"); }

    // Text with "<root>" for the root directory, "<hash>" for a valid hash.
    [[nodiscard]] std::string fill(std::string text) const
    {
        static const std::string hash = password_hash("old");
        const std::pair<std::string, std::string> marks[] = {{"<root>", dir / "root"}, {"<hash>", hash}};
        for (const auto& [mark, value] : marks) {
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), value);
        }
        return text;
    }

    struct Run {
        std::optional<int> code;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    Run run(const std::vector<std::string>& command, const std::string& stdinText = "")
    {
        std::vector<std::string> args = {server_binary(), "--config", path};
        args.insert(args.end(), command.begin(), command.end());
        Process process;
        EXPECT_TRUE(process.start(args, {}, stdinText));
        Run result;
        result.code = process.wait_exit(ARGON2_BOUND);
        result.out = process.out_lines();
        result.err = process.err_lines();
        return result;
    }
};

// The hash strings in text (from "$argon2id$" to the closing quote) that
// are not in before, each replaced by "<new>".
std::string mask_new_hashes(std::string text, const std::string& before)
{
    for (std::size_t at = 0; (at = text.find("$argon2id$", at)) != std::string::npos;) {
        const std::size_t end = text.find('"', at);
        const std::string found = text.substr(at, end - at);
        if (before.find(found) == std::string::npos) {
            text.replace(at, found.size(), "<new>");
            at += 5;
        } else {
            at += found.size();
        }
    }
    return text;
}

struct EditCase {
    const char* name;
    std::string before;
    std::string account;
    std::string after; // "<new>" stands for the new account's hash
    friend void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
};

const std::string BOB = "[[account]]\nname = \"bob\"\npassword_hash = \"<hash>\"\n";
const std::string NEW_ALICE = "[[account]]\nname = \"alice\"\npassword_hash = \"<new>\"\n";

class AddAccount : public AccountFiles, public ::testing::WithParamInterface<EditCase> {};

TEST_P(AddAccount, InsertsOneBlockAndKeepsEveryOtherLine)
{
    const EditCase& c = GetParam();
    const std::string before = fill(c.before);
    write_file(path, before);
    const Run result = run({"--add-account", c.account}, "new password\n");
    ASSERT_EQ(result.code, 0) << (result.err.empty() ? "" : result.err[0]);
    ASSERT_EQ(result.out.size(), 1u);
    EXPECT_NE(result.out[0].find("account " + c.account + " added"), std::string::npos) << result.out[0];
    EXPECT_TRUE(result.err.empty());
    const std::string after = read_file(path);
    EXPECT_EQ(mask_new_hashes(after, before), fill(c.after));
    EXPECT_EQ(after.find("new password"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddAccount,
    ::testing::Values(
        EditCase{"FirstAccountGoesAtTheEnd", "port = 2121\nroot = \"<root>\"  # served\n# no accounts yet\n", "alice",
                 "port = 2121\nroot = \"<root>\"  # served\n# no accounts yet\n\n" + NEW_ALICE},
        EditCase{"AfterTheLastAccountBeforeTrailingComments",
                 "root = \"<root>\"\n\n# the first\n[[account]]\nname = \"bob\"  # builds\npassword_hash = "
                 "\"<hash>\"\nread_only = true\nroot = \"<root>\"\n\n# kept at the end\n",
                 "alice",
                 "root = \"<root>\"\n\n# the first\n[[account]]\nname = \"bob\"  # builds\npassword_hash = "
                 "\"<hash>\"\nread_only = true\nroot = \"<root>\"\n\n" +
                     NEW_ALICE + "\n# kept at the end\n"},
        EditCase{"FileWithoutFinalLineFeed", "root = \"<root>\"", "alice", "root = \"<root>\"\n\n" + NEW_ALICE},
        EditCase{"CrLfLinesStayCrLf", "root = \"<root>\"\r\n\r\n[[account]]\r\nname = \"bob\"\r\npassword_hash = \"<hash>\"\r\n",
                 "alice",
                 "root = \"<root>\"\r\n\r\n[[account]]\r\nname = \"bob\"\r\npassword_hash = \"<hash>\"\r\n\r\n"
                 "[[account]]\r\nname = \"alice\"\r\npassword_hash = \"<new>\"\r\n"},
        EditCase{"QuoteAndBackslashAreEscaped", "root = \"<root>\"\n", "o\"k\\1",
                 "root = \"<root>\"\n\n[[account]]\nname = \"o\\\"k\\\\1\"\npassword_hash = \"<new>\"\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

class RemoveAccount : public AccountFiles, public ::testing::WithParamInterface<EditCase> {};

TEST_P(RemoveAccount, RemovesTheBlockWithItsCommentAndKeepsEveryOtherLine)
{
    const EditCase& c = GetParam();
    write_file(path, fill(c.before));
    const Run result = run({"--remove-account", c.account});
    ASSERT_EQ(result.code, 0) << (result.err.empty() ? "" : result.err[0]);
    ASSERT_EQ(result.out.size(), 1u);
    EXPECT_NE(result.out[0].find("account " + c.account + " removed"), std::string::npos) << result.out[0];
    EXPECT_EQ(read_file(path), fill(c.after));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoveAccount,
    ::testing::Values(
        EditCase{"MiddleAccountWithItsComment",
                 "root = \"<root>\"\n\n" + BOB +
                     "\n# Carol: read only, own root\n[[account]]\nname = \"carol\"\npassword_hash = "
                     "\"<hash>\"\nroot = \"<root>\"\nread_only = true\n\n[[account]]\nname = \"dave\"\npassword_hash "
                     "= \"<hash>\"\nread_only = true\n",
                 "carol",
                 "root = \"<root>\"\n\n" + BOB +
                     "\n[[account]]\nname = \"dave\"\npassword_hash = \"<hash>\"\nread_only = true\n"},
        EditCase{"LastAccountKeepsTheTrailingComment",
                 "root = \"<root>\"\n\n" + BOB + "\n[[account]]\nname = \"eve\"\npassword_hash = \"<hash>\"\n# end\n",
                 "eve", "root = \"<root>\"\n\n" + BOB + "# end\n"},
        EditCase{"OnlyAccount", "port = 21\nroot = \"<root>\"\n\n# Password: pw\n" + BOB, "bob",
                 "port = 21\nroot = \"<root>\"\n"},
        EditCase{"NoBlankAboveTakesTheBlankBelow",
                 "root = \"<root>\"\n" + BOB + "\n[[account]]\nname = \"eve\"\npassword_hash = \"<hash>\"\n", "bob",
                 "root = \"<root>\"\n[[account]]\nname = \"eve\"\npassword_hash = \"<hash>\"\n"},
        EditCase{"ValueOverSeveralLines",
                 "root = \"<root>\"\n\n[[account]]\nname = \"bob\"\nroot = '''\n<root>'''\npassword_hash = "
                 "\"<hash>\"\n\n# for eve\n[[account]]\nname = \"eve\"\npassword_hash = \"<hash>\"\n",
                 "bob", "root = \"<root>\"\n\n# for eve\n[[account]]\nname = \"eve\"\npassword_hash = \"<hash>\"\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(AccountFiles, AnAddedAccountLogsInAndARemovedOneNoLonger)
{
    const int port = free_port();
    write_file(path, settings_text(port, dir / "root", {{"bob", "secret"}}));
    ASSERT_EQ(run({"--add-account", "alice"}, "open sesame\r\n").code, 0);
    ASSERT_EQ(run({"--remove-account", "bob"}).code, 0);

    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", path}));
    ASSERT_TRUE(server.wait_out([](const auto& l) { return l.rfind("Server Started at Time:", 0) == 0; }));
    FtpClient alice;
    ASSERT_TRUE(alice.connect(port));
    EXPECT_EQ(alice.command("USER alice"), reply::PASSWORD_EXPECTED);
    EXPECT_EQ(alice.command("PASS open sesame", ARGON2_BOUND), reply::LOGGED_IN);
    FtpClient bob;
    ASSERT_TRUE(bob.connect(port));
    EXPECT_EQ(bob.command("USER bob"), reply::PASSWORD_EXPECTED);
    EXPECT_EQ(bob.command("PASS secret", ARGON2_BOUND), reply::REFUSED);
}

TEST_F(AccountFiles, ListShowsNameRootAndAccess)
{
    write_file(path, fill("root = \"<root>\"\n" + BOB +
                          "[[account]]\nname = \"carol\"\npassword_hash = \"<hash>\"\nroot = \"root\"\nread_only = "
                          "true\n"));
    const Run result = run({"--list-accounts"});
    ASSERT_EQ(result.code, 0);
    const std::vector<std::string> expected = {"bob\t-\tread-write", "carol\t" + dir / "root" + "\tread-only"};
    EXPECT_EQ(result.out, expected);

    write_file(path, fill("root = \"<root>\"\n"));
    const Run none = run({"--list-accounts"});
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.out.empty());
}

struct Refusal {
    const char* name;
    std::string text; // the settings file; none when empty
    std::vector<std::string> command;
    std::string stdinText;
    int code;
    std::string problem;
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class AccountRefusals : public AccountFiles, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AccountRefusals, OneLineAndTheFileUntouched)
{
    const Refusal& c = GetParam();
    const std::string before = fill(c.text);
    if (!c.text.empty())
        write_file(path, before);
    const Run result = run(c.command, c.stdinText);
    EXPECT_EQ(result.code, c.code);
    ASSERT_EQ(result.err.size(), 1u);
    EXPECT_NE(result.err[0].find(c.problem), std::string::npos) << result.err[0];
    EXPECT_EQ(result.err[0].rfind("kavlune-ftpd: ", 0), 0u) << result.err[0];
    EXPECT_TRUE(result.out.empty());
    if (!c.text.empty())
        EXPECT_EQ(read_file(path), before);
    else
        EXPECT_FALSE(exists(path));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path() == path || entry.path().filename() == "root") << entry.path();
}

const std::string VALID = "root = \"<root>\"\n\n" + BOB;

INSTANTIATE_TEST_SUITE_P(
    Table, AccountRefusals,
    ::testing::Values(
        Refusal{"AddExistingName", VALID, {"--add-account", "bob"}, "pw\n", 2, "\"bob\" exists already"},
        Refusal{"RemoveUnknownName", VALID, {"--remove-account", "zed"}, "", 2, "no account \"zed\""},
        Refusal{"NameWithSpace", VALID, {"--add-account", "a b"}, "pw\n", 2, "1 to 20 printable"},
        Refusal{"NameEmpty", VALID, {"--add-account", ""}, "pw\n", 2, "1 to 20 printable"},
        Refusal{"NameOverTwenty", VALID, {"--add-account", "abcdefghijklmnopqrstu"}, "pw\n", 2, "1 to 20 printable"},
        Refusal{"NameWithControlByte", VALID, {"--add-account", "a\tb"}, "pw\n", 2, "1 to 20 printable"},
        Refusal{"EmptyPassword", VALID, {"--add-account", "alice"}, "\n", 2, "must not be empty"},
        Refusal{"NoPassword", VALID, {"--add-account", "alice"}, "", 2, "no password on standard input"},
        Refusal{"PasswordOverTheLimit", VALID, {"--add-account", "alice"}, std::string(1025, 'p') + "\n", 2,
                "longer than 1024 bytes"},
        Refusal{"InvalidSettings", VALID + "prot = 21\n", {"--add-account", "alice"}, "pw\n", 2, "unknown key"},
        Refusal{"InvalidSettingsOnRemove", "root = 3\n" + BOB, {"--remove-account", "bob"}, "", 2, "root"},
        Refusal{"NoSettingsFile", "", {"--add-account", "alice"}, "pw\n", 2, "no such settings file"},
        Refusal{"NoSettingsFileToList", "", {"--list-accounts"}, "", 2, "no such settings file"},
        Refusal{"InlineAccounts", "root = \"<root>\"\naccount = [{name = \"bob\", password_hash = \"<hash>\"}]\n",
                {"--remove-account", "bob"}, "", 2, "inline array"},
        Refusal{"InlineAccountsOnAdd",
                "root = \"<root>\"\naccount = [{name = \"bob\", password_hash = \"<hash>\"}]\n",
                {"--add-account", "alice"}, "pw\n", 2, "inline array"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(AccountFiles, ANotWritableFileIsRefused)
{
    const std::string before = fill(VALID);
    write_file(path, before);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--add-account", "alice"}, std::vector<std::string>{"--remove-account", "bob"}}) {
        const Run result = run(command, "pw\n");
        EXPECT_EQ(result.code, 2) << command[0];
        ASSERT_EQ(result.err.size(), 1u) << command[0];
        EXPECT_NE(result.err[0].find(path + ": is not writable"), std::string::npos) << result.err[0];
        EXPECT_EQ(read_file(path), before);
    }
}

TEST_F(AccountFiles, AFolderThatIsNotWritableIsRefused)
{
    const std::string before = fill(VALID);
    write_file(path, before);
    // The new file is made beside the old one: the folder must be writable
    // even when the file is. Root may write anywhere, so as root the command
    // runs as nobody, on a file that nobody may write.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        if (!exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "setpriv is needed to drop root";
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    } else {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    }
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {server_binary(), "--config", path, "--remove-account", "bob"});
    Process process;
    ASSERT_TRUE(process.start(args));
    EXPECT_EQ(process.wait_exit(), 2);
    const auto err = process.err_lines();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find("its folder " + dir.path() + " is not writable"), std::string::npos) << err[0];
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(read_file(path), before);
}

TEST_F(AccountFiles, AnEditUnderWayRefusesASecondOne)
{
    const std::string before = fill(VALID);
    write_file(path, before);
    // The lock an edit in progress holds on the settings file.
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--add-account", "alice"}, std::vector<std::string>{"--remove-account", "bob"}}) {
        const Run result = run(command, "pw\n");
        EXPECT_EQ(result.code, 1) << command[0];
        ASSERT_EQ(result.err.size(), 1u) << command[0];
        EXPECT_NE(result.err[0].find("is being changed by another program"), std::string::npos) << result.err[0];
        EXPECT_EQ(read_file(path), before);
    }
    ::close(held);
    EXPECT_EQ(run({"--remove-account", "bob"}).code, 0) << "the lock is gone with its holder";
}

TEST_F(AccountFiles, TheFileIsReplacedWholeWithItsModeAndOwner)
{
    write_file(path, fill(VALID));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 0, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // A reader that has the old file open keeps reading it whole.
    const std::string oldText = read_file(path);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    ASSERT_EQ(run({"--add-account", "alice"}, "pw\n").code, 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file, renamed into place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    std::string seen(oldText.size() + 100, '\0');
    const ssize_t got = ::pread(reader, seen.data(), seen.size(), 0);
    ::close(reader);
    EXPECT_EQ(seen.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0), oldText);
}

TEST_F(AccountFiles, ALinkedSettingsFileIsEditedWhereItLives)
{
    make_dir(dir / "real");
    const std::string target = dir / "real/settings.toml";
    // Relative to the folder of the name the server is given, as the server
    // reads it: dir/root, not dir/real/root.
    write_file(target, "root = \"root\"\n");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(run({"--add-account", "alice"}, "pw\n").code, 0);
    struct stat link {};
    ASSERT_EQ(::lstat(path.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_NE(read_file(target).find("name = \"alice\""), std::string::npos);
}

// ---------------------------------------------------------------- the terminal

// The program on a pseudo-terminal, as an administrator types at it.
class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(DEFAULT_TIMEOUT);
        }
        if (master_ >= 0)
            ::close(master_);
    }

    bool start(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }
    // Reads until the output seen so far ends with text; false when the time runs out.
    bool wait_for(const std::string& text, Millis timeout = ARGON2_BOUND)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (seen_.size() < text.size() || seen_.compare(seen_.size() - text.size(), text.size(), text) != 0) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(left))
                return false;
        }
        return true;
    }
    void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }
    std::optional<int> wait_exit(Millis timeout = ARGON2_BOUND)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            (void)read_some(10ms);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (read_some(10ms)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] const std::string& seen() const { return seen_; }

private:
    bool read_some(Millis timeout)
    {
        pollfd ready{master_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        char buffer[1024];
        const ssize_t count = ::read(master_, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        seen_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string seen_;
};

TEST_F(AccountFiles, TheTerminalIsAskedTwiceAndShowsNothingTyped)
{
    write_file(path, fill("root = \"<root>\"\n"));
    Terminal terminal;
    ASSERT_TRUE(terminal.start({server_binary(), "--config", path, "--add-account", "alice"}));
    ASSERT_TRUE(terminal.wait_for("Password: ")) << printable(terminal.seen());
    terminal.type("typed secret\n");
    ASSERT_TRUE(terminal.wait_for("Password again: ")) << printable(terminal.seen());
    terminal.type("typed secret\n");
    EXPECT_EQ(terminal.wait_exit(), 0) << printable(terminal.seen());
    EXPECT_EQ(terminal.seen().find("typed secret"), std::string::npos) << printable(terminal.seen());
    EXPECT_NE(terminal.seen().find("account alice added"), std::string::npos) << printable(terminal.seen());
    EXPECT_NE(read_file(path).find("name = \"alice\""), std::string::npos);
}

TEST_F(AccountFiles, TwoDifferentPasswordsAtTheTerminalChangeNothing)
{
    const std::string before = fill("root = \"<root>\"\n");
    write_file(path, before);
    Terminal terminal;
    ASSERT_TRUE(terminal.start({server_binary(), "--config", path, "--add-account", "alice"}));
    ASSERT_TRUE(terminal.wait_for("Password: ")) << printable(terminal.seen());
    terminal.type("first try\n");
    ASSERT_TRUE(terminal.wait_for("Password again: ")) << printable(terminal.seen());
    terminal.type("first trx\n");
    EXPECT_EQ(terminal.wait_exit(), 2);
    EXPECT_NE(terminal.seen().find("the two passwords differ"), std::string::npos) << printable(terminal.seen());
    EXPECT_EQ(terminal.seen().find("first tr"), std::string::npos) << printable(terminal.seen());
    EXPECT_EQ(read_file(path), before);
}

TEST_F(AccountFiles, CtrlCAtThePromptGivesTheEchoBack)
{
    write_file(path, fill("root = \"<root>\"\n"));
    Terminal terminal;
    // The shell outlives the Ctrl+C and reports how the command ended and
    // whether echo is on again.
    ASSERT_TRUE(terminal.start({"/bin/sh", "-c",
                                "trap : INT; \"$0\" --config \"$1\" --add-account alice; echo \"status $?\"; "
                                "stty -a | grep -o -- '-\\?echo ' | head -1",
                                server_binary(), path}));
    ASSERT_TRUE(terminal.wait_for("Password: ")) << printable(terminal.seen());
    terminal.type("half");
    terminal.type("\x03");
    EXPECT_EQ(terminal.wait_exit(), 0) << printable(terminal.seen());
    EXPECT_NE(terminal.seen().find("status 130"), std::string::npos) << printable(terminal.seen());
    EXPECT_NE(terminal.seen().find("\necho "), std::string::npos) << printable(terminal.seen());
    EXPECT_EQ(terminal.seen().find("half"), std::string::npos) << printable(terminal.seen());
    EXPECT_EQ(read_file(path).find("alice"), std::string::npos);
}

} // namespace
