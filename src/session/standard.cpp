// The standard dialect: RFC 959 with the extensions everyday clients rely
// on, over the same handlers as the classic one. Its reply table, its
// command table and gate, and the commands only it has that need no file or
// data connection: NOOP, SYST, FEAT, OPTS, HELP, TYPE, MODE, STRU, ALLO,
// STAT, ABOR (between transfers), REST and CDUP.
#include "session/commands.h"
#include "session/gate.h"
#include "session/listing.h"
#include "session/paths.h"
#include "session/profile.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/standard_listing.h"
#include "session/standard_paths.h"
#include "session/standard_replies.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

namespace {

constexpr ReplyTable STANDARD_REPLIES{
    STD_END,
    STD_BANNER,
    STD_LOGIN_FIRST,
    STD_UNKNOWN_COMMAND,
    STD_LINE_TOO_LONG,
    STD_TOO_MANY_USERS,
    STD_LOGIN_TIMEOUT,
    STD_IDLE_TIMEOUT,
    STD_TOO_MANY_FAILURES,
    STD_ADDRESS_BANNED,
    STD_TOO_MANY_FROM_ADDRESS,
    STD_ADDRESS_DENIED,
    STD_ALREADY_LOGGED_IN,
    STD_USER_NAME_REQUIRED,
    STD_PASSWORD_EXPECTED,
    STD_PASSWORD_REFUSED,
    STD_LOGGED_IN,
    STD_GOOD_BYE,
    STD_CURRENT_DIR_PREFIX,
    STD_CURRENT_DIR_SUFFIX,
    STD_DIR_CHANGED,
    STD_NO_SUCH_DIR,
    STD_DIR_CREATED,
    STD_DIR_REMOVED,
    STD_DIR_FAILED,
    STD_DIRNAME_REQUIRED,
    STD_FILE_DELETED,
    STD_FILE_FAILED,
    STD_FILENAME_REQUIRED,
    STD_PORT_REQUIRED,
    STD_PORT_OK,
    STD_OPENING_DATA,
    STD_TRANSFER_DONE,
    STD_CANT_OPEN_DATA,
    STD_TRANSFER_ABORTED,
    STD_LOCAL_ERROR,
    STD_DISK_FULL,
    STD_ABORTED,
    STD_TRANSFER_STATUS,
    STD_USER_FIRST,
    STD_RENAME_FIRST,
    STD_SECURED_FIRST,
    STD_DATA_SECURED_FIRST,
    STD_QUOTA_EXCEEDED,
};

void cmd_noop(int /*slotIndex*/, char* /*argument*/, char* reply)
{
    reply_set(reply, STD_NOOP);
}

void cmd_syst(int /*slotIndex*/, char* /*argument*/, char* reply)
{
    reply_set(reply, STD_SYSTEM);
}

void cmd_feat(int slotIndex, char* argument, char* reply);
void cmd_help(int slotIndex, char* argument, char* reply);

// OPTS UTF8 ON (names are UTF-8 as stored anyway) and OPTS MLST, which
// chooses facts: every fact is always sent, and the answer says so.
void cmd_opts(int /*slotIndex*/, char* argument, char* reply)
{
    const std::string option = upper_argument(argument);
    if (option == "UTF8 ON" || option == "UTF-8 ON")
        reply_set(reply, STD_UTF8_ON);
    else if (option == "MLST" || option.rfind("MLST ", 0) == 0)
        reply_set(reply, STD_MLST_FACTS);
    else
        reply_set(reply, STD_OPTS_BAD);
}

// TYPE A, A N, I and L 8: bytes move unchanged whatever the type.
void cmd_type(int slotIndex, char* argument, char* reply)
{
    const std::string type = upper_argument(argument);
    if (type == "A" || type == "A N") {
        session_state(slotIndex).transferType = 'A';
        reply_set(reply, STD_TYPE_ASCII);
    } else if (type == "I" || type == "L 8") {
        session_state(slotIndex).transferType = 'I';
        reply_set(reply, STD_TYPE_BINARY);
    } else {
        reply_set(reply, STD_TYPE_BAD);
    }
}

void cmd_mode(int /*slotIndex*/, char* argument, char* reply)
{
    reply_set(reply, upper_argument(argument) == "S" ? STD_MODE_OK : STD_MODE_BAD);
}

void cmd_stru(int /*slotIndex*/, char* argument, char* reply)
{
    reply_set(reply, upper_argument(argument) == "F" ? STD_STRU_OK : STD_STRU_BAD);
}

void cmd_allo(int /*slotIndex*/, char* /*argument*/, char* reply)
{
    reply_set(reply, STD_ALLO);
}

// Between transfers there is nothing to abort (the transfer may just have
// ended); during one, the transfer itself answers ABOR.
void cmd_abor(int /*slotIndex*/, char* /*argument*/, char* reply)
{
    reply_set(reply, STD_NO_TRANSFER);
}

// REST n: n is a byte offset of decimal digits alone that fits 64 bits; an
// offset beyond that is as bad as any other, never taken as some other.
void cmd_rest(int slotIndex, char* argument, char* reply)
{
    // Digits only, of a value that fits in 64 bits: a larger one is no
    // offset (from_chars leaves the value alone and says so in ec).
    std::uint64_t offset = 0;
    bool valid = !argument_missing(argument);
    if (valid) {
        const char* end = argument + std::strlen(argument);
        const std::from_chars_result parsed = std::from_chars(argument, end, offset);
        valid = parsed.ec == std::errc() && parsed.ptr == end;
    }
    if (!valid) {
        reply_set(reply, STD_RESTART_BAD);
        return;
    }
    session_state(slotIndex).restOffset = offset;
    reply_with_path(reply, STD_RESTART, std::to_string(offset));
}

void cmd_cdup(int slotIndex, char* /*argument*/, char* reply)
{
    char up[] = "..";
    session_profile(slotIndex).changeDirectory(slotIndex, up, reply);
}

void cmd_stat(int slotIndex, char* argument, char* reply);

// The command table. Aliases (XPWD, XCWD ...) name the same handlers. Each
// row says who may reach the command (before login: what clients ask before
// they log in; USER and PASS over a secured connection where the server
// requires one), whether it changes the tree, whether it opens a data
// connection (in clear only where the server lets it), the extension FEAT
// names for it, and where its argument names a path, with what it may do in
// an anonymous upload folder (CWD goes there, STOR uploads new names,
// nothing else that names a path acts there). The TLS commands are offered,
// in FEAT and HELP, only where the settings turn TLS on; before login too,
// as clients secure the connection first.
constexpr auto COMMAND_TABLE = std::to_array<CommandEntry>({
    {"user", true, cmd_user, AccessRule::Secured},
    {"pass", true, cmd_pass, AccessRule::Secured},
    {"quit", false, cmd_quit, AccessRule::AnyState},
    {"feat", false, cmd_feat, AccessRule::AnyState},
    {"syst", false, cmd_syst, AccessRule::AnyState},
    {"opts", true, cmd_opts, AccessRule::AnyState, Writes::Nothing, "UTF8"},
    {"noop", false, cmd_noop, AccessRule::AnyState},
    {"help", false, cmd_help, AccessRule::AnyState},
    {.name = "auth",
     .takesArgument = true,
     .handler = cmd_auth,
     .access = AccessRule::AnyState,
     .feature = "AUTH TLS",
     .offer = Offer::SecuredConnections},
    {.name = "pbsz",
     .takesArgument = true,
     .handler = cmd_pbsz,
     .access = AccessRule::AnyState,
     .feature = "PBSZ",
     .offer = Offer::SecuredConnections},
    {.name = "prot",
     .takesArgument = true,
     .handler = cmd_prot,
     .access = AccessRule::AnyState,
     .feature = "PROT",
     .offer = Offer::SecuredConnections},
    {.name = "ccc",
     .takesArgument = false,
     .handler = cmd_ccc,
     .access = AccessRule::AnyState,
     .offer = Offer::SecuredConnections},
    {"pwd", false, cmd_pwd},
    {"xpwd", false, cmd_pwd},
    {.name = "cwd",
     .takesArgument = true,
     .handler = cmd_cwd,
     .feature = "TVFS",
     .path = PathArgument::Whole,
     .inUploadFolder = InUploadFolder::Allowed},
    {.name = "xcwd",
     .takesArgument = true,
     .handler = cmd_cwd,
     .path = PathArgument::Whole,
     .inUploadFolder = InUploadFolder::Allowed},
    {"cdup", false, cmd_cdup},
    {"xcup", false, cmd_cdup},
    {.name = "mkd", .takesArgument = true, .handler = cmd_mkd, .writes = Writes::Directory, .path = PathArgument::Whole},
    {.name = "xmkd", .takesArgument = true, .handler = cmd_mkd, .writes = Writes::Directory, .path = PathArgument::Whole},
    {.name = "rmd", .takesArgument = true, .handler = cmd_rmd, .writes = Writes::Directory, .path = PathArgument::Whole},
    {.name = "xrmd", .takesArgument = true, .handler = cmd_rmd, .writes = Writes::Directory, .path = PathArgument::Whole},
    {.name = "dele", .takesArgument = true, .handler = cmd_dele, .writes = Writes::File, .path = PathArgument::Whole},
    {"type", true, cmd_type},
    {"mode", true, cmd_mode},
    {"stru", true, cmd_stru},
    {"allo", false, cmd_allo},
    {"port", true, cmd_standard_port},
    {"eprt", true, cmd_eprt, AccessRule::LoggedIn, Writes::Nothing, "EPRT"},
    {"pasv", false, cmd_pasv, AccessRule::LoggedIn, Writes::Nothing, "PASV"},
    {"epsv", false, cmd_epsv, AccessRule::LoggedIn, Writes::Nothing, "EPSV"},
    {.name = "list",
     .takesArgument = false,
     .handler = cmd_list,
     .path = PathArgument::AfterOptions,
     .opensData = true},
    {.name = "nlst",
     .takesArgument = false,
     .handler = cmd_nlst,
     .path = PathArgument::AfterOptions,
     .opensData = true},
    {.name = "mlsd", .takesArgument = false, .handler = cmd_mlsd, .path = PathArgument::OrCurrent, .opensData = true},
    {.name = "mlst",
     .takesArgument = false,
     .handler = cmd_mlst,
     .feature = "MLST type*;size*;modify*;perm*;unique*;",
     .path = PathArgument::OrCurrent},
    {.name = "retr", .takesArgument = true, .handler = cmd_retr, .path = PathArgument::Whole, .opensData = true},
    {.name = "stor",
     .takesArgument = true,
     .handler = cmd_stor,
     .writes = Writes::File,
     .path = PathArgument::Whole,
     .inUploadFolder = InUploadFolder::NewNames,
     .opensData = true},
    {.name = "appe",
     .takesArgument = true,
     .handler = cmd_appe,
     .writes = Writes::File,
     .path = PathArgument::Whole,
     .opensData = true},
    {"rest", true, cmd_rest, AccessRule::LoggedIn, Writes::Nothing, "REST STREAM"},
    {.name = "abor", .takesArgument = false, .handler = cmd_abor, .duringTransfer = DuringTransfer::Cuts},
    {.name = "stat", .takesArgument = false, .handler = cmd_stat, .duringTransfer = DuringTransfer::Answers},
    {.name = "size", .takesArgument = true, .handler = cmd_size, .feature = "SIZE", .path = PathArgument::Whole},
    {.name = "mdtm", .takesArgument = true, .handler = cmd_mdtm, .feature = "MDTM", .path = PathArgument::Whole},
    {.name = "mfmt",
     .takesArgument = true,
     .handler = cmd_mfmt,
     .writes = Writes::File,
     .feature = "MFMT",
     .argumentValid = mfmt_argument_valid,
     .path = PathArgument::AfterTime},
    {.name = "rnfr", .takesArgument = true, .handler = cmd_rnfr, .writes = Writes::File, .path = PathArgument::Whole},
    {.name = "rnto",
     .takesArgument = true,
     .handler = cmd_rnto,
     .writes = Writes::File,
     .follows = "rnfr",
     .path = PathArgument::Whole},
});

// The login step: before login (no USER yet, or USER given) only the rows
// that any state may reach, anything else "530"; logged in, the whole
// table, and "500" for what it does not have. Then the rules of the row.
GateDecision standard_gate(const Profile& profile, const GateFacts& facts, std::string_view word)
{
    const CommandEntry* entry = profile_find_command(profile, word);
    const bool loggedIn = facts.loginState != NoUser && facts.loginState != UserGiven;
    if (entry == nullptr)
        return {nullptr, loggedIn ? profile.replies.unknownCommand : profile.replies.loginFirst};
    if (entry->access == AccessRule::LoggedIn && !loggedIn)
        return {nullptr, profile.replies.loginFirst};
    return gate_rules(profile, *entry, facts);
}

// FEAT names the extensions of the commands the running server offers.
void cmd_feat(int slotIndex, char* /*argument*/, char* reply)
{
    std::string text(STD_FEAT_FIRST);
    text += feature_lines(session_profile(slotIndex).commands, serverOffers, STD_END);
    text += STD_FEAT_LAST;
    reply_set(reply, text);
}

// HELP names the commands the running server offers.
void cmd_help(int slotIndex, char* /*argument*/, char* reply)
{
    std::string text(STD_HELP_FIRST);
    text += help_lines(session_profile(slotIndex).commands, serverOffers, STD_END);
    text += STD_HELP_LAST;
    reply_set(reply, text);
}

void cmd_stat(int slotIndex, char* /*argument*/, char* reply)
{
    const SessionSlot& slot = slot_at(slotIndex);
    const SessionState& state = session_state(slotIndex);
    std::string text(STD_STAT_FIRST);
    text += " Connected from " + state.clientEndpoint.address_text() + STD_END.data();
    text += std::string(" Logged in as ") + slot.userName + STD_END.data();
    text += state.transferType == 'A' ? " TYPE: ASCII" : " TYPE: BINARY";
    text += STD_END;
    // An account with a quota sees how much of it is used.
    if (state.quota.own) {
        const QuotaUsed used = quota_used(state.quota);
        const auto part = [](std::int64_t count, std::uint64_t limit, const char* unit) {
            return std::to_string(count) + (limit != 0 ? " of " + std::to_string(limit) : std::string()) + " " + unit;
        };
        text += " Quota used: " + part(used.bytes, state.quota.limits.bytes, "bytes") + ", " +
                part(used.files, state.quota.limits.files, "files");
        text += STD_END;
    }
    text += " No data connection";
    text += STD_END;
    text += STD_STAT_LAST;
    reply_set(reply, text);
}

std::string standard_quote_path(std::string_view resolved)
{
    return quote_virtual_path(resolved);
}

constexpr Profile STANDARD{
    "standard",
    Framing::Stream,
    STANDARD_REPLIES,
    COMMAND_TABLE,
    standard_gate,
    format_ls_line,
    standard_listing_scope,
    standard_resolve_name,
    standard_current_dir_reply,
    standard_change_directory,
    standard_quote_path,
    false,
    false,
    false,
    true,
};

} // namespace

std::string upper_argument(const char* argument)
{
    std::string text = argument != nullptr ? argument : "";
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    // ASCII letters only: protocol words, whatever the process's locale.
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

const Profile& standard_profile()
{
    return STANDARD;
}
