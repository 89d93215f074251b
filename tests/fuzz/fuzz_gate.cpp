// Fuzzes the standard dialect's login gate through the session's line
// handler: session_handle_line on a slot whose control connection is one end
// of a socket pair, with the account bob (password "secret") and a root that
// holds one file, keep.txt.
//
// Input: command lines separated by LF (a CR before the LF is dropped, a NUL
// ends the line), at most 32 of them, fed in order to one session from its
// start, as the line reader hands them out; a session that has been told to
// close (QUIT) takes no more. Logged in, the lines that set up a data
// connection (PORT, EPRT, PASV, EPSV) are passed over, so that no transfer
// reaches anything on the machine: the transfer commands then fail at once
// for want of a data connection, which fuzz_eprt and the tests cover.
//
// The model splits a line as the dialect describes it: the command word up
// to the first space, in lower case; the argument after it without its
// leading spaces. Invariants, for each line:
//   - before login, only USER, PASS, QUIT, FEAT, SYST, OPTS, NOOP, HELP,
//     AUTH, PBSZ, PROT and CCC are run (the TLS commands without TLS only
//     to say it is not available): any other word is answered "530 Please login with USER
//     and PASS.", PASS before USER "503 Login with USER first."; and the
//     root is as it was;
//   - logged in, a word of no command is answered "500 Unknown command.",
//     and a command's word never is;
//   - the session becomes logged in exactly by PASS secret after USER bob,
//     and stays so; USER names the first word of its argument, cut to 20
//     bytes;
//   - the log shows the command word and the argument (cut past 512 bytes),
//     except for a line whose first word begins with "pass" in any case:
//     that shows "pass", an empty line, then nothing but the reply's lines
//     and the login's line, so that no byte of the password is logged;
//   - the reply is one or more lines, each ending in CR LF, the first
//     starting with a three-digit code and a space or "-", the last with the
//     same code and a space; it is the last thing sent on the control
//     connection.
#include "fuzz_check.h"

#include "log/log.h"
#include "platform/file.h"
#include "platform/ui.h"
#include "session/line_reader.h"
#include "session/profile.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/standard_replies.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t MOST_LINES = 32;
constexpr std::string_view KEPT_NAME = "keep.txt";
constexpr std::string_view KEPT_TEXT = "kept\n";

const std::set<std::string_view> BEFORE_LOGIN = {"user", "pass", "quit", "feat", "syst", "opts",
                                                 "noop", "help", "auth", "pbsz", "prot", "ccc"};
const std::set<std::string_view> COMMANDS = {
    "user", "pass", "quit", "feat", "syst", "opts", "noop", "help", "auth", "pwd",  "xpwd", "cwd",
    "xcwd", "cdup", "xcup", "mkd",  "xmkd", "rmd",  "xrmd", "dele", "type", "mode", "stru", "allo",
    "port", "eprt", "pasv", "epsv", "list", "nlst", "mlsd", "mlst", "retr", "stor", "appe", "rest",
    "abor", "stat", "size", "mdtm", "mfmt", "rnfr", "rnto", "pbsz", "prot", "ccc"};
const std::set<std::string_view> DATA_SET_UP = {"port", "eprt", "pasv", "epsv"};

std::vector<std::string> logged;

void append_line(std::string_view line)
{
    logged.emplace_back(line);
}
void append_two_lines(std::string_view first, std::string_view second)
{
    logged.emplace_back(first);
    logged.emplace_back(second);
}
void clear_lines() {}
void error_box(std::string_view, std::string_view, bool) {}
const platform::UiSink SINK{append_line, clear_lines, error_box, true, false, append_two_lines};

// The server the session runs in, made once per process: its root, the
// account, the limits, the slot table and a control connection.
struct World {
    std::string root;
    platform::Descriptor rootDescriptor;
    int client = -1; // the client's end of the control connection
    World()
    {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/kavlune-fuzz-gate-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "no temporary root");
        root = pattern;
        rootDescriptor = platform::open_directory(root.c_str());
        FUZZ_CHECK(rootDescriptor.valid(), "the root cannot be opened");
        rootDirectory = root;
        rootFd = rootDescriptor.get();
        FUZZ_CHECK(sodium_init() >= 0, "libsodium cannot start");
        // The least cost libsodium takes: a verification costs microseconds,
        // not the tenth of a second of an account's real cost.
        char hash[crypto_pwhash_STRBYTES];
        FUZZ_CHECK(crypto_pwhash_str_alg(hash, "secret", 6, crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                         crypto_pwhash_argon2id_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13) == 0,
                   "no hash");
        Account bob;
        bob.name = "bob";
        bob.passwordHash = hash;
        accounts_replace({bob});
        sessionLimits = SessionLimits{};
        sessionLimits.loginTimeout = 0;
        sessionLimits.idleTimeout = 0;
        sessionLimits.dataTimeout = 1;
        sessionLimits.loginFailureDelay = 0;
        sessionLimits.maxLoginFailures = 0;
        // Bans would make the gate depend on what earlier inputs did.
        sessionLimits.maxLoginFailuresPerAddress = 0;
        listeningPort = 2121;
        slots_create(nullptr);
        FUZZ_CHECK(slot_prepare(0), "no slot events");
        platform::ui_install(&SINK);
        int pair[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "no socket pair");
        slot_at(0).controlSocket = pair[0];
        slot_at(0).inUse = 1;
        client = pair[1];
        FUZZ_CHECK(::fcntl(client, F_SETFL, O_NONBLOCK) == 0, "the client's end blocks");
    }
    ~World()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // Everything the server has sent since the last call.
    std::string sent() const
    {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    // The root as it starts: keep.txt alone.
    void reset_root() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(root))
            std::filesystem::remove_all(entry.path());
        std::ofstream(root + "/" + std::string(KEPT_NAME)) << KEPT_TEXT;
    }
    bool root_as_it_started() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        if (names != std::vector<std::string>{std::string(KEPT_NAME)})
            return false;
        std::ifstream in(root + "/" + std::string(KEPT_NAME));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text == KEPT_TEXT;
    }
};

World& world()
{
    static World made;
    return made;
}

std::string lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string shown_cut(std::string_view text)
{
    if (text.size() <= LOG_ARGUMENT_MAX)
        return std::string(text);
    return std::string(text.substr(0, LOG_ARGUMENT_MAX)) + "[... cut, " + std::to_string(text.size()) +
           " bytes in all]";
}

std::vector<std::string> reply_lines(std::string_view reply)
{
    std::vector<std::string> lines;
    while (!reply.empty()) {
        const std::size_t end = reply.find("\r\n");
        FUZZ_CHECK(end != std::string_view::npos, "a reply line without its CR LF");
        lines.emplace_back(reply.substr(0, end));
        reply.remove_prefix(end + 2);
    }
    return lines;
}

bool digits3(std::string_view line)
{
    return line.size() >= 4 && std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
}

char line[RECEIVE_BUFFER_SIZE];
char reply[REPLY_BUFFER_SIZE];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > MOST_LINES * (STREAM_LINE_MAX + 1))
        return 0;
    World& w = world();
    w.reset_root();
    SessionSlot& slot = slot_at(0);
    slot.loginState = NoUser;
    slot.userName[0] = '\0';
    slot.closeRequested = 0;
    session_state_begin(0, standard_profile());
    (void)w.sent();
    std::string givenUser; // the model's user name, after USER

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    for (std::size_t count = 0; count < MOST_LINES && at < input.size() && slot.closeRequested == 0; ++count) {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos)
            end = input.size();
        std::string_view text = input.substr(at, end - at);
        at = end + 1;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        text = text.substr(0, text.find('\0'));
        if (text.size() > STREAM_LINE_MAX)
            continue;

        // The model's reading of the line.
        const std::size_t space = text.find(' ');
        const std::string word = lower(text.substr(0, space));
        std::string_view argumentText;
        const bool hasArgument = space != std::string_view::npos;
        if (hasArgument) {
            argumentText = text.substr(space + 1);
            argumentText.remove_prefix(std::min(argumentText.find_first_not_of(' '), argumentText.size()));
        }
        const std::string_view afterSpaces = text.substr(std::min(text.find_first_not_of(' '), text.size()));
        const bool carriesPassword = lower(afterSpaces.substr(0, 4)) == "pass";
        const std::int32_t before = slot.loginState;
        if (before == LoggedIn && DATA_SET_UP.count(word) != 0)
            continue;

        std::memcpy(line, text.data(), text.size());
        line[text.size()] = '\0';
        logged.clear();
        session_handle_line(0, line, reply);
        const std::string_view answer(reply, ::strnlen(reply, sizeof reply));
        const std::int32_t after = slot.loginState;

        // The reply, as sent.
        const std::vector<std::string> lines = reply_lines(answer);
        FUZZ_CHECK(!lines.empty() && digits3(lines.front()) && (lines.front()[3] == ' ' || lines.front()[3] == '-'),
                   "the reply does not start with a code");
        FUZZ_CHECK(lines.back().compare(0, 3, lines.front(), 0, 3) == 0 && lines.back().size() >= 4 &&
                       lines.back()[3] == ' ',
                   "the reply does not end with its code");
        const std::string bytes = w.sent();
        FUZZ_CHECK(bytes.size() >= answer.size() && bytes.compare(bytes.size() - answer.size(), answer.size(), answer) == 0,
                   "the reply is not what was sent last");

        // The gate.
        if (before != LoggedIn) {
            if (word == "pass" && before == NoUser)
                FUZZ_CHECK(answer == STD_USER_FIRST, "PASS before USER was not answered 503");
            else if (BEFORE_LOGIN.count(word) == 0)
                FUZZ_CHECK(answer == STD_LOGIN_FIRST, "a command ran before login");
            FUZZ_CHECK(w.root_as_it_started(), "the root changed before login");
        } else {
            FUZZ_CHECK((COMMANDS.count(word) == 0) == (answer == STD_UNKNOWN_COMMAND),
                       "a known command answered as unknown, or an unknown one ran");
        }

        // The login state.
        const bool rightPassword =
            word == "pass" && before == UserGiven && givenUser == "bob" && hasArgument && argumentText == "secret";
        if (before == LoggedIn)
            FUZZ_CHECK(after == LoggedIn, "a logged-in session lost its login");
        else
            FUZZ_CHECK((after == LoggedIn) == rightPassword, "logged in without the password, or refused it");
        if (word == "user" && before != LoggedIn && !argumentText.empty()) {
            givenUser = std::string(argumentText.substr(0, std::min(argumentText.find(' '), std::size_t{USER_NAME_MAX})));
            FUZZ_CHECK(after == UserGiven && givenUser == slot.userName, "USER did not take the name given");
        } else if (word == "pass" && before != LoggedIn) {
            givenUser.clear();
        }

        // The log.
        FUZZ_CHECK(logged.size() >= 2, "the command and its argument were not logged");
        if (carriesPassword) {
            FUZZ_CHECK(logged[0] == "pass" && logged[1].empty(), "a password line was logged");
            std::vector<std::string> rest(logged.begin() + 2, logged.end());
            if (after == LoggedIn && before != LoggedIn) {
                FUZZ_CHECK(!rest.empty() && rest.front().find(" >> - bob -  connected.") != std::string::npos,
                           "the login's line is missing");
                rest.erase(rest.begin());
            }
            FUZZ_CHECK(rest == lines, "a password line logged more than its reply");
        } else {
            FUZZ_CHECK(logged[0] == shown_cut(word), "the command word was not logged as it came");
            FUZZ_CHECK(logged[1] == shown_cut(argumentText), "the argument was not logged as it came");
        }
    }
    return 0;
}
