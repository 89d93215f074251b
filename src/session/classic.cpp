// The classic dialect: its reply table, its constant command table and the
// login gate of its session loop.
#include "session/commands.h"
#include "session/gate.h"
#include "session/listing.h"
#include "session/paths.h"
#include "session/profile.h"
#include "session/replies.h"
#include "session/slots.h"

#include <array>

namespace {

constexpr ReplyTable CLASSIC_REPLIES{
    REPLY_END,
    REPLY_BANNER,
    REPLY_LOGIN_FIRST,
    REPLY_UNKNOWN_COMMAND,
    REPLY_LINE_TOO_LONG,
    REPLY_TOO_MANY_USERS,
    REPLY_LOGIN_TIMEOUT,
    REPLY_IDLE_TIMEOUT,
    REPLY_TOO_MANY_FAILURES,
    // A banned address: the text that ended its last failed connection.
    REPLY_TOO_MANY_FAILURES,
    // An address with max_clients_per_address sessions: its share of the
    // connections is used up.
    REPLY_TOO_MANY_USERS,
    // The dialect has no text for an address the access rules keep out.
    {},
    REPLY_ALREADY_LOGGED_IN,
    REPLY_USER_NAME_REQUIRED,
    REPLY_PASSWORD_EXPECTED,
    REPLY_PASSWORD_REFUSED,
    REPLY_LOGGED_IN,
    REPLY_GOOD_BYE,
    REPLY_CURRENT_DIR_PREFIX,
    REPLY_CURRENT_DIR_SUFFIX,
    REPLY_DIR_CHANGED,
    REPLY_NO_SUCH_DIR,
    REPLY_DIR_CREATED,
    REPLY_DIR_REMOVED,
    REPLY_DIR_FAILED,
    REPLY_DIRNAME_REQUIRED,
    REPLY_FILE_DELETED,
    REPLY_FILE_FAILED,
    REPLY_FILENAME_REQUIRED,
    REPLY_PORT_REQUIRED,
    REPLY_PORT_OK,
    REPLY_OPENING_DATA,
    REPLY_TRANSFER_DONE,
    REPLY_CANT_OPEN_DATA,
    REPLY_TRANSFER_ABORTED,
    REPLY_LOCAL_ERROR,
    REPLY_LOCAL_ERROR,
    // The classic dialect has neither ABOR nor STAT.
    {},
    {},
    // PASS before USER meets the login step's first refusal.
    REPLY_LOGIN_FIRST,
    // No command of the classic table follows another, and its connections
    // are never secured.
    {},
    {},
    {},
    // Its accounts have no quotas.
    {},
};

// The command table, in its fixed order. Before login only "user" is looked
// at, after USER only "pass"; logged in, entries 1 to 11 are scanned; "quit"
// (the last entry) is reached in every state: the login step below applies
// that, as the dialect was designed, and the access column records it. The
// rows of the commands that change the tree say so: a read-only account
// gets their failure reply.
constexpr std::array<CommandEntry, 12> COMMAND_TABLE{{
    {"user", true, cmd_user, AccessRule::AnyState},
    {"pass", true, cmd_pass, AccessRule::AnyState},
    {"port", true, cmd_port},
    {"pwd", false, cmd_pwd},
    {"cwd", true, cmd_cwd},
    {"mkd", true, cmd_mkd, AccessRule::LoggedIn, Writes::Directory},
    {"rmd", true, cmd_rmd, AccessRule::LoggedIn, Writes::Directory},
    {"list", false, cmd_list},
    {"stor", true, cmd_stor, AccessRule::LoggedIn, Writes::File},
    {"retr", true, cmd_retr},
    {"dele", true, cmd_dele, AccessRule::LoggedIn, Writes::File},
    {"quit", false, cmd_quit, AccessRule::AnyState},
}};
constexpr std::size_t ENTRY_USER = 0;
constexpr std::size_t ENTRY_PASS = 1;
constexpr std::size_t ENTRY_QUIT = 11;
static_assert(COMMAND_TABLE[ENTRY_USER].name == "user");
static_assert(COMMAND_TABLE[ENTRY_PASS].name == "pass");
static_assert(COMMAND_TABLE[ENTRY_QUIT].name == "quit");

// The login step. Before login: USER, QUIT, anything else "530 User name
// required first". After USER: PASS, QUIT, anything else "500". Logged in
// (any other state value): the table's first eleven entries, each through
// the rules of its row, then QUIT.
GateDecision classic_gate(const Profile& profile, const GateFacts& facts, std::string_view word)
{
    if (word == COMMAND_TABLE[ENTRY_QUIT].name)
        return {&COMMAND_TABLE[ENTRY_QUIT], {}};
    if (facts.loginState == NoUser) {
        if (word == COMMAND_TABLE[ENTRY_USER].name)
            return {&COMMAND_TABLE[ENTRY_USER], {}};
        return {nullptr, profile.replies.loginFirst};
    }
    if (facts.loginState == UserGiven) {
        if (word == COMMAND_TABLE[ENTRY_PASS].name)
            return {&COMMAND_TABLE[ENTRY_PASS], {}};
        return {nullptr, profile.replies.unknownCommand};
    }
    for (std::size_t entry = 0; entry < ENTRY_QUIT; ++entry) {
        if (word == COMMAND_TABLE[entry].name)
            return gate_rules(profile, COMMAND_TABLE[entry], facts);
    }
    return {nullptr, profile.replies.unknownCommand};
}

// Classic replies never name a path: the built path holds the local root.
std::string classic_quote_path(std::string_view /*resolved*/)
{
    return {};
}

constexpr Profile CLASSIC{
    "classic",
    Framing::Classic,
    CLASSIC_REPLIES,
    COMMAND_TABLE,
    classic_gate,
    format_classic_listing_line,
    classic_listing_scope,
    resolve_name,
    classic_current_dir_reply,
    classic_change_directory,
    classic_quote_path,
    true,
    true,
    true,
    false,
};

} // namespace

const Profile& classic_profile()
{
    return CLASSIC;
}

const Profile* profile_named(std::string_view name)
{
    if (name == classic_profile().name)
        return &classic_profile();
    if (name == standard_profile().name)
        return &standard_profile();
    return nullptr;
}
