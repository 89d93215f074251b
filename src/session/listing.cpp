// The listings: LIST in both dialects, and NLST, MLSD and MLST in the
// standard one, over one core. What a command lists is settled before the
// 150 (a bad path is refused there); the core then reads each entry's status
// beneath the session's root and sends one line per entry over a data
// connection, paced and copied into the log where the dialect wants it.
#include "log/log.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "session/commands.h"
#include "session/data_connection.h"
#include "session/listing.h"
#include "session/paths.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/standard_listing.h"
#include "session/standard_replies.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view SEARCH_PATTERN = "*.*";

// rootDirectory, currentDir, a backslash unless at the root, then "*.*", in
// reply. The directory to read is the pattern without its last part.
bool listing_directory(int slotIndex, char* reply, char* diskPath)
{
    const SessionSlot& slot = slot_at(slotIndex);
    const std::string_view root = session_state(slotIndex).rootDirectory;
    const bool atRoot = std::strcmp(slot.currentDir, "\\") == 0;
    const std::string_view current = slot.currentDir;
    const std::string_view separator = atRoot ? std::string_view() : std::string_view("\\");
    char* next = reply;
    for (std::string_view part : {root, current, separator, SEARCH_PATTERN}) {
        if (!part.empty())
            std::memcpy(next, part.data(), part.size());
        next += part.size();
    }
    *next = '\0';
    next[-static_cast<std::ptrdiff_t>(SEARCH_PATTERN.size())] = '\0';
    return disk_path_of(reply, root, diskPath, DISK_PATH_SIZE);
}

// Owner (or group) names of a listing, each looked up once while it is
// among the last few asked for: a directory's entries mostly share a few.
// A name stays valid until the next lookup.
template <typename Id, std::string (*Lookup)(Id)>
class NameCache {
public:
    std::string_view name_of(Id id)
    {
        for (const Known& known : known_) {
            if (known.used && known.id == id)
                return known.text;
        }
        Known& replaced = known_[next_];
        next_ = (next_ + 1) % known_.size();
        replaced = Known{true, id, Lookup(id)};
        return replaced.text;
    }

private:
    struct Known {
        bool used = false;
        Id id{};
        std::string text;
    };
    std::array<Known, 8> known_{};
    std::size_t next_ = 0;
};

ListingContext listing_context(int slotIndex, bool facts)
{
    const SessionState& state = session_state(slotIndex);
    ListingContext context;
    context.now = std::time(nullptr);
    context.readOnly = state.readOnly;
    if (facts)
        context.identity = platform::process_identity();
    context.canAppend = profile_has_command(*state.profile, "appe");
    context.canRename = profile_has_command(*state.profile, "rnfr") && profile_has_command(*state.profile, "rnto");
    return context;
}

// The name of the session's upload folder when the directory diskPath
// (beneath the session's root) holds it; empty otherwise.
std::string_view upload_folder_entry(const SessionState& state, const char* diskPath)
{
    const std::string_view folder = state.uploadFolder;
    if (folder.empty())
        return {};
    const std::size_t slash = folder.rfind('/');
    const std::string_view parent = slash == 0 ? std::string_view(".") : folder.substr(1, slash - 1);
    return parent == diskPath ? folder.substr(slash + 1) : std::string_view();
}

// The status of the directory that holds diskPath, when that lies inside the
// root (the root itself has none).
bool parent_facts(int rootFd, const char* diskPath, platform::FileStatus* info)
{
    if (disk_path_is_root(diskPath))
        return false;
    const char* slash = std::strrchr(diskPath, '/');
    if (slash == nullptr)
        return platform::entry_facts_beneath(rootFd, ".", info);
    char parent[DISK_PATH_SIZE];
    const auto length = static_cast<std::size_t>(slash - diskPath);
    std::memcpy(parent, diskPath, length);
    parent[length] = '\0';
    return platform::entry_facts_beneath(rootFd, parent, info);
}

// The scope of a client's path, resolved by the dialect (its resolved form
// is left in reply): the status of what it names beneath the root and of its
// parent, and, for a directory, its entries when readDirectory is set (with
// their facts when scope->facts is). False when it names nothing there, or a
// directory that cannot be read.
bool path_scope(int slotIndex, const char* path, char* reply, ListingScope* scope, bool readDirectory)
{
    const SessionState& state = session_state(slotIndex);
    if (!state.profile->resolveName(slotIndex, path, reply, scope->diskPath) ||
        !platform::entry_facts_beneath(state.rootFd, scope->diskPath, &scope->info))
        return false;
    scope->hasInfo = true;
    scope->hasParent = parent_facts(state.rootFd, scope->diskPath, &scope->parentInfo);
    if (!platform::is_directory(scope->info)) {
        scope->oneEntry = true;
        const char* slash = std::strrchr(scope->diskPath, '/');
        scope->name = slash != nullptr ? slash + 1 : scope->diskPath;
        return true;
    }
    if (!readDirectory)
        return true;
    const auto facts = scope->facts ? platform::DirectorySearch::Facts::Read : platform::DirectorySearch::Facts::Skip;
    return scope->search.read(state.rootFd, scope->diskPath, facts);
}

// The path a standard listing command names, the current directory when it
// names none.
const char* listed_path(const char* path)
{
    return argument_missing(path) ? "." : path;
}

} // namespace

std::size_t format_classic_listing_line(char* out, std::size_t room, const ListingContext& /*context*/,
                                        const ListingEntry& entry)
{
    if (1 + entry.name.size() + REPLY_END.size() + 1 > room)
        return 0;
    char* next = out;
    *next++ = entry.isDirectory ? 'd' : 'f';
    std::memcpy(next, entry.name.data(), entry.name.size());
    next += entry.name.size();
    std::memcpy(next, REPLY_END.data(), REPLY_END.size());
    next += REPLY_END.size();
    *next = '\0';
    return static_cast<std::size_t>(next - out);
}

bool classic_listing_scope(int slotIndex, char* /*argument*/, char* reply, ListingScope* scope)
{
    const bool atRoot = std::strcmp(slot_at(slotIndex).currentDir, "\\") == 0;
    scope->dotFiles = true;
    scope->searchParent = !atRoot;
    scope->facts = false;
    // A directory that cannot be read lists as empty.
    if (listing_directory(slotIndex, reply, scope->diskPath))
        (void)scope->search.read(session_state(slotIndex).rootFd, scope->diskPath);
    return true;
}

bool standard_listing_scope(int slotIndex, char* argument, char* reply, ListingScope* scope)
{
    const ListOptions options = split_list_options(argument != nullptr ? argument : "");
    scope->dotFiles = options.allNames;
    scope->searchParent = false;
    // The path runs to the end of the argument, so it is NUL-terminated.
    return path_scope(slotIndex, options.path.empty() ? "." : options.path.data(), reply, scope, true);
}

void send_listing(int slotIndex, ListingScope& scope, ListingFormatter format, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    const SessionState& state = session_state(slotIndex);
    const Profile& profile = *state.profile;

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET_LIST)) {
        data.close();
        reply_set(reply, profile.replies.cantOpenData);
        return;
    }
    // A fresh connection; the wait is on the socket itself, not the slot event.
    bool broken = data.transport().wait_writable(platform::Deadline::within_ms(data_stall_ms()),
                                                 data.hang_up_watch()) != platform::WaitResult::Ready;
    // Paced lines are far smaller than what the socket holds, so the kernel
    // goes on taking them long after the client has stopped reading: the
    // listing makes progress only while the socket can take data, and the
    // pacing waits it spends without that count toward data_timeout.
    platform::Deadline stalledAt = platform::Deadline::within_ms(data_stall_ms());

    ListingContext context = listing_context(slotIndex, scope.facts);
    if (!scope.oneEntry)
        context.uploadFolderEntry = upload_folder_entry(state, scope.diskPath);
    NameCache<platform::UserId, platform::user_name> owners;
    NameCache<platform::GroupId, platform::group_name> groups;
    auto entry_of = [&](std::string_view name, bool isDirectory, const platform::FileStatus* info,
                        const platform::FileStatus* parent) {
        ListingEntry entry{name, isDirectory, info, {}, {}, parent};
        if (scope.facts && info != nullptr) {
            entry.owner = owners.name_of(platform::file_owner(*info));
            entry.group = groups.name_of(platform::file_group(*info));
        }
        return entry;
    };
    // What the listing has moved, for STAT; listings have no rate limit.
    TransferPace pace(0);
    // One line: made in the reply buffer, sent, paced, logged.
    auto send_entry = [&](const ListingEntry& entry) {
        if (broken)
            return;
        const std::size_t length = format(reply, REPLY_BUFFER_SIZE, context, entry);
        if (length == 0)
            return;
        if (data.transport().send_all(reply, length, data_stall_ms(), data.hang_up_watch()) !=
            platform::IoResult::Done) {
            broken = true;
            return;
        }
        // The wait paces the gap before the next line.
        const PaceWait paced = profile.pacedSends ? await_writable(slotIndex, data) : PaceWait::Writable;
        if (profile.logListingLines)
            log_line(reply);
        slot.writeEvent->reset();
        pace.moved(length);
        if (paced == PaceWait::Writable) {
            if (profile.pacedSends)
                stalledAt = platform::Deadline::within_ms(data_stall_ms());
        } else if (paced == PaceWait::Watched || stalledAt.passed()) {
            broken = true;
            return;
        }
        // ABOR (or a lost control connection) ends the listing here.
        if (transfer_check_control(slotIndex, pace) == TransferControl::Abort)
            broken = true;
    };

    const platform::FileStatus* self = scope.hasInfo ? &scope.info : nullptr;
    const platform::FileStatus* parent = scope.hasParent ? &scope.parentInfo : nullptr;
    if (scope.oneEntry) {
        send_entry(entry_of(scope.name, false, self, parent));
    } else {
        if (scope.selfEntries) {
            send_entry(entry_of(".", true, self, parent));
            if (parent != nullptr)
                send_entry(entry_of("..", true, parent, nullptr));
        }
        while (const platform::DirectorySearch::Entry* entry = broken ? nullptr : scope.search.next()) {
            const std::string& name = entry->name;
            if (name == "." || (name == ".." && !scope.searchParent))
                continue;
            if (name != ".." && name[0] == '.' && !scope.dotFiles)
                continue;
            send_entry(entry_of(name, entry->isDirectory, entry->hasFacts ? &entry->facts : nullptr, self));
        }
    }
    // The client sees the end of the listing before the reply.
    data.close();
    if (!transfer_answer_abort(slotIndex, reply))
        reply_set(reply, broken ? profile.replies.transferAborted : profile.replies.transferDone);
}

void cmd_list(int slotIndex, char* argument, char* reply)
{
    const Profile& profile = session_profile(slotIndex);
    ListingScope scope;
    scope.facts = true;
    if (!profile.listingScope(slotIndex, argument, reply, &scope)) {
        reply_set(reply, profile.replies.fileFailed);
        return;
    }
    send_listing(slotIndex, scope, profile.formatListingLine, reply);
}

void cmd_nlst(int slotIndex, char* argument, char* reply)
{
    const Profile& profile = session_profile(slotIndex);
    ListingScope scope;
    scope.facts = false;
    if (!profile.listingScope(slotIndex, argument, reply, &scope)) {
        reply_set(reply, profile.replies.fileFailed);
        return;
    }
    send_listing(slotIndex, scope, format_name_line, reply);
}

void cmd_mlsd(int slotIndex, char* argument, char* reply)
{
    ListingScope scope;
    scope.facts = true;
    scope.dotFiles = true;
    scope.selfEntries = true;
    if (!path_scope(slotIndex, listed_path(argument), reply, &scope, true)) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    if (scope.oneEntry) {
        reply_set(reply, STD_NOT_A_DIRECTORY);
        return;
    }
    send_listing(slotIndex, scope, format_facts_line, reply);
}

void cmd_mlst(int slotIndex, char* argument, char* reply)
{
    ListingScope scope;
    scope.facts = true;
    if (!path_scope(slotIndex, listed_path(argument), reply, &scope, false)) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    // The entry goes by the path as the dialect resolved it.
    const std::string shown = reply;
    const ListingContext context = listing_context(slotIndex, true);
    const std::string owner = platform::user_name(platform::file_owner(scope.info));
    const std::string group = platform::group_name(platform::file_group(scope.info));
    const ListingEntry entry{shown, platform::is_directory(scope.info), &scope.info, owner, group,
                             scope.hasParent ? &scope.parentInfo : nullptr};
    const std::size_t length = format_facts_line(reply, REPLY_BUFFER_SIZE, context, entry);
    if (length == 0) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    const std::string line(reply, length);
    reply_with_path(reply, STD_MLST_FIRST, shown);
    reply_set(reply, std::string(reply) + " " + line + std::string(STD_MLST_LAST));
}
