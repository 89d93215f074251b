// Profile: what makes a dialect. A session speaks the dialect of its profile,
// chosen when the session starts: its framing, every reply text, its command
// table and the gate that decides which entry a command reaches in a login
// state, how a listing line looks, how a client's name becomes a path, and
// the behaviour that differs between dialects. The command handlers are the
// same for every dialect; they ask the profile how to phrase a reply.
#pragma once

#include "platform/file.h"
#include "session/line_reader.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A command handler: the slot's index, the argument inside the receive
// buffer (nullptr when there is none; the handler may change it in place),
// and the reply buffer, which holds the NUL-terminated reply when it returns.
using CommandHandler = void (*)(int slotIndex, char* argument, char* reply);
// Whether an argument is one its command can act on.
using ArgumentCheck = bool (*)(const char* argument);

// Who may reach a command.
enum class AccessRule : std::uint8_t {
    // In every login state: what a client sends before it logs in.
    AnyState,
    // Only once PASS has succeeded.
    LoggedIn,
    // In every login state, but, where the server lets clients log in only
    // over a secured connection, only over one: the login itself, so that
    // nothing of a password travels in clear. Every command after it is
    // then on a secured connection too.
    Secured,
};

// Whether a command changes the tree, and so which of the dialect's failure
// replies refuses it to a read-only account: the directory one or the file one.
enum class Writes : std::uint8_t { Nothing, Directory, File };

// Where a command's argument names a path, for the rule of the anonymous
// upload folder: a command that names the folder, or anything beneath it,
// may do there only what its row allows.
enum class PathArgument : std::uint8_t {
    None,         // names no path
    Whole,        // the argument is the path (none given: no path)
    OrCurrent,    // the argument is the path; none names the current directory
    AfterOptions, // option tokens ("-la"), then the path; none names the current directory
    AfterTime,    // a time stamp, a space, then the path (MFMT)
};

// What a command may do in the anonymous upload folder (and beneath it).
enum class InUploadFolder : std::uint8_t {
    Refused,  // nothing: no listing, download, overwrite, append, rename or delete there
    Allowed,  // what it does anywhere (CWD: going there)
    NewNames, // an upload, of a name nothing has yet (STOR)
};

// What a command sent during a transfer does, in a dialect that reads its
// control connection meanwhile (when it stands alone on its line).
enum class DuringTransfer : std::uint8_t {
    Waits,   // answered after the transfer, in order
    Cuts,    // ends the transfer (ABOR)
    Answers, // answered at once with what the transfer has moved (STAT)
};

// What a command needs of the server's settings to be offered: FEAT shows
// its feature and HELP its name only when the running server offers it. Its
// handler answers either way (AUTH says what is not available).
enum class Offer : std::uint8_t {
    Always,
    // Secured connections (TLS) are configured.
    SecuredConnections,
};

// One row of a dialect's command table: the command, its handler, and the
// rules the gate applies before the handler runs.
struct CommandEntry {
    std::string_view name; // lower case
    bool takesArgument;    // documents the command; every handler checks its own argument
    CommandHandler handler;
    AccessRule access = AccessRule::LoggedIn;
    Writes writes = Writes::Nothing;
    // The line FEAT shows for the command (without its leading space), or
    // none.
    std::string_view feature = {};
    // The command this one must come right after, when that one was
    // answered with a 3xx reply (RNTO after RNFR); empty for none.
    std::string_view follows = {};
    DuringTransfer duringTransfer = DuringTransfer::Waits;
    Offer offer = Offer::Always;
    // For a command that writes: whether its argument is one it can act on
    // (nullptr: whether there is one). A read-only account is refused only
    // then, so that a missing or malformed argument gets the command's own
    // reply, whoever sends it.
    ArgumentCheck argumentValid = nullptr;
    // Where its argument names a path, and what it may do in the anonymous
    // upload folder.
    PathArgument path = PathArgument::None;
    InUploadFolder inUploadFolder = InUploadFolder::Refused;
    // The command moves its bytes over a data connection (LIST, RETR ...):
    // where the server requires encrypted data connections, one in clear is
    // refused before the command opens it.
    bool opensData = false;
};

// Every text a dialect answers with, in one place per dialect.
struct ReplyTable {
    // The ending every reply and listing line carries.
    std::string_view lineEnd;
    // Session loop and accept path.
    std::string_view banner;
    std::string_view loginFirst;
    std::string_view unknownCommand;
    std::string_view lineTooLong;
    std::string_view tooManyUsers;
    std::string_view loginTimeout;
    std::string_view idleTimeout;
    std::string_view tooManyFailures;
    // At accept, to a client whose address is banned after failed logins.
    std::string_view addressBanned;
    // At accept, to a client whose address has max_clients_per_address
    // sessions already.
    std::string_view tooManyFromAddress;
    // At accept, to a client the access rules (allow, deny) keep out; empty
    // for none: the connection is closed without a word.
    std::string_view addressDenied;
    // Login and quit.
    std::string_view alreadyLoggedIn;
    std::string_view userNameRequired;
    std::string_view passwordExpected;
    std::string_view passwordRefused;
    std::string_view loggedIn;
    std::string_view goodBye;
    // Paths and directories; the current directory is prefix, dir, suffix.
    std::string_view currentDirPrefix;
    std::string_view currentDirSuffix;
    std::string_view dirChanged;
    std::string_view noSuchDir;
    std::string_view dirCreated;
    std::string_view dirRemoved;
    std::string_view dirFailed;
    std::string_view dirnameRequired;
    std::string_view fileDeleted;
    std::string_view fileFailed;
    std::string_view filenameRequired;
    // Data connection and transfers.
    std::string_view portRequired;
    std::string_view portOk;
    std::string_view openingData;
    std::string_view transferDone;
    std::string_view cantOpenData;
    std::string_view transferAborted;
    std::string_view localError;
    // A write refused for want of space.
    std::string_view diskFull;
    // ABOR: the answer once a transfer has been cut (after its 426), and
    // STAT during a transfer ({} is what it has moved, in how long, how
    // fast, and its limit where it has one).
    std::string_view abortDone;
    std::string_view transferStatus;
    // PASS before any USER.
    std::string_view userFirst;
    // The gate's refusals: a command that must come right after another
    // (RNTO after RNFR) that does not, and a login in clear where the server
    // lets clients log in only over a secured connection. Empty in a dialect
    // whose table has no such rule.
    std::string_view outOfSequence;
    std::string_view securedFirst;
    // A transfer over a data connection in clear where the server lets
    // clients move data only over encrypted ones.
    std::string_view securedDataFirst;
    // An upload or a new folder that would take the account past its quota;
    // empty in a dialect whose accounts have none.
    std::string_view quotaExceeded;
};

// In a reply text, where the path the reply names goes (dialects whose
// texts name no path have none).
inline constexpr std::string_view REPLY_PATH_MARK = "{}";

// What the gate decides for one command: the entry that handles it, or, when
// entry is nullptr, the reply the session sends in its place.
struct GateDecision {
    const CommandEntry* entry;
    std::string_view reply;
    // The command may act only on a name that nothing has yet: an upload
    // into the anonymous upload folder, which never replaces a file.
    bool newNamesOnly = false;
};

// What the gate knows of the session when a command comes.
struct GateFacts {
    std::int32_t loginState;
    // The account changes nothing.
    bool readOnly;
    // The control connection is secured, and whether the server lets clients
    // log in only over a secured connection.
    bool secured;
    bool securedLogin;
    // The session's data connections are encrypted (PROT P).
    bool dataSecured = false;
    // The command just before this one, when it was answered with a 3xx
    // reply (its action held for this one); nullptr otherwise.
    const CommandEntry* held;
    // The command's argument (nullptr when there is none).
    const char* argument;
    // The standard dialect's current directory and the session's upload
    // folder, both virtual paths; the folder is empty for a session without
    // one (every session but an anonymous one that has it).
    std::string_view currentDir = {};
    std::string_view uploadFolder = {};
};

struct Profile;
// Decides which entry the command word reaches: the dialect's login step,
// then the rules of the entry's row (gate.h).
using CommandGate = GateDecision (*)(const Profile& profile, const GateFacts& facts, std::string_view word);
struct ListingContext;
struct ListingEntry;
struct ListingScope;
// Writes one listing line (with the line end) for entry into out, which has
// room bytes; its length, or 0 for no line (the entry is left out).
using ListingFormatter = std::size_t (*)(char* out, std::size_t room, const ListingContext& context,
                                         const ListingEntry& entry);
// Decides what LIST lists from its argument (reply is scratch room of
// REPLY_BUFFER_SIZE); false when the command is to answer its failure
// reply before any 150.
using ListingScopeResolver = bool (*)(int slotIndex, char* argument, char* reply, ListingScope* scope);
// Turns a client's name into the built path (out) and the path on disk
// beneath the session's root (diskPath, DISK_PATH_SIZE); false when refused.
using NameResolver = bool (*)(int slotIndex, const char* name, char* out, char* diskPath);
// Writes the reply to PWD (and to what else shows the current directory).
using CurrentDirReply = void (*)(int slotIndex, char* reply);
// How a resolved path (the out of a NameResolver) is shown inside a reply.
using PathQuoter = std::string (*)(std::string_view resolved);
// CWD: changes the current directory to name (nullptr or empty when none
// was given) and writes the reply.
using DirectoryChange = void (*)(int slotIndex, char* name, char* reply);

struct Profile {
    std::string_view name;
    Framing framing;
    const ReplyTable& replies;
    std::span<const CommandEntry> commands;
    CommandGate gate;
    ListingFormatter formatListingLine;
    ListingScopeResolver listingScope;
    NameResolver resolveName;
    CurrentDirReply currentDirReply;
    DirectoryChange changeDirectory;
    PathQuoter quotePath;
    // Sends on a data connection wait for its write notification (up to
    // WRITE_WAIT_MS) before each unit.
    bool pacedSends;
    // Every listing line is copied into the activity log.
    bool logListingLines;
    // A failed data connection is shown to the operator in an error box.
    bool errorBoxes;
    // A transfer reads the control connection between its units: ABOR cuts
    // it, STAT is answered at once, other commands wait until it has ended.
    bool readsDuringTransfers;
};

// The classic dialect: the command set, replies and framing the server was
// designed with.
[[nodiscard]] const Profile& classic_profile();
// The standard dialect: RFC 959 with the extensions everyday clients use.
[[nodiscard]] const Profile& standard_profile();
// The profile of that name ("classic", "standard"), or nullptr.
[[nodiscard]] const Profile* profile_named(std::string_view name);

// The entry of the profile's command table for the command word (lower
// case), or nullptr.
[[nodiscard]] inline const CommandEntry* profile_find_command(const Profile& profile, std::string_view word)
{
    for (const CommandEntry& entry : profile.commands) {
        if (entry.name == word)
            return &entry;
    }
    return nullptr;
}

// True when the profile's command table has the command word (lower case).
[[nodiscard]] inline bool profile_has_command(const Profile& profile, std::string_view word)
{
    return profile_find_command(profile, word) != nullptr;
}
