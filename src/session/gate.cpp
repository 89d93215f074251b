// The gate's rules and what a command table offers (FEAT, HELP).
#include "session/gate.h"

#include "session/anonymous.h"
#include "session/standard_listing.h"
#include "session/virtual_path.h"

#include <algorithm>
#include <cstring>
#include <vector>

ServerOffers serverOffers;

namespace {

// Without a check of its own, an argument is valid when there is one, and
// not an empty one.
bool argument_valid(const CommandEntry& entry, const char* argument)
{
    if (entry.argumentValid != nullptr)
        return entry.argumentValid(argument);
    return argument != nullptr && argument[0] != '\0';
}

// The path the command's argument names, as the row says where it is;
// false when it names none (no argument where one is needed, or one that
// its command refuses as malformed, which its handler then answers).
bool named_path(const CommandEntry& entry, const char* argument, std::string_view* path)
{
    const bool missing = argument == nullptr || argument[0] == '\0';
    switch (entry.path) {
    case PathArgument::None: return false;
    case PathArgument::Whole:
        if (missing)
            return false;
        *path = argument;
        return true;
    case PathArgument::OrCurrent: *path = missing ? "." : argument; return true;
    case PathArgument::AfterOptions: {
        const ListOptions options = split_list_options(missing ? "" : argument);
        *path = options.path.empty() ? "." : options.path;
        return true;
    }
    case PathArgument::AfterTime: {
        if (!argument_valid(entry, argument))
            return false;
        *path = std::strchr(argument, ' ') + 1;
        return true;
    }
    }
    return false;
}

// Whether the command's argument names the upload folder or a path beneath
// it, seen from the current directory.
bool names_upload_folder(const CommandEntry& entry, const GateFacts& facts)
{
    std::string_view path;
    std::string resolved;
    if (facts.uploadFolder.empty() || !named_path(entry, facts.argument, &path))
        return false;
    // A path too long to resolve is refused by its handler anyway; here it
    // counts as inside, so that nothing gets past on its length.
    return !virtual_path_of(facts.currentDir, path, &resolved) || in_upload_folder(resolved, facts.uploadFolder);
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

GateDecision gate_rules(const Profile& profile, const CommandEntry& entry, const GateFacts& facts)
{
    const ReplyTable& replies = profile.replies;
    if (entry.access == AccessRule::Secured && facts.securedLogin && !facts.secured)
        return {nullptr, replies.securedFirst};
    if (entry.opensData && facts.securedLogin && !facts.dataSecured)
        return {nullptr, replies.securedDataFirst};
    if (!entry.follows.empty() && (facts.held == nullptr || facts.held->name != entry.follows))
        return {nullptr, replies.outOfSequence};
    if (names_upload_folder(entry, facts)) {
        switch (entry.inUploadFolder) {
        case InUploadFolder::Allowed: break;
        case InUploadFolder::NewNames: return {&entry, {}, true};
        case InUploadFolder::Refused:
            return {nullptr, entry.writes == Writes::Directory ? replies.dirFailed : replies.fileFailed};
        }
    }
    if (entry.writes != Writes::Nothing && facts.readOnly && argument_valid(entry, facts.argument))
        return {nullptr, entry.writes == Writes::Directory ? replies.dirFailed : replies.fileFailed};
    return {&entry, {}};
}

bool command_offered(const CommandEntry& entry, const ServerOffers& offers)
{
    switch (entry.offer) {
    case Offer::Always: return true;
    case Offer::SecuredConnections: return offers.securedConnections;
    }
    return false;
}

std::string feature_lines(std::span<const CommandEntry> commands, const ServerOffers& offers, std::string_view lineEnd)
{
    std::vector<std::string_view> features;
    for (const CommandEntry& entry : commands) {
        if (!entry.feature.empty() && command_offered(entry, offers))
            features.push_back(entry.feature);
    }
    std::sort(features.begin(), features.end());
    std::string text;
    for (std::string_view feature : features) {
        text += ' ';
        text += feature;
        text += lineEnd;
    }
    return text;
}

std::string help_lines(std::span<const CommandEntry> commands, const ServerOffers& offers, std::string_view lineEnd)
{
    constexpr int NAMES_PER_LINE = 8;
    std::string text;
    int onLine = 0;
    for (const CommandEntry& entry : commands) {
        if (!command_offered(entry, offers))
            continue;
        if (onLine == 0)
            text += ' ';
        for (char c : entry.name)
            text += upper(c);
        text += ' ';
        if (++onLine == NAMES_PER_LINE) {
            text += lineEnd;
            onLine = 0;
        }
    }
    if (onLine != 0)
        text += lineEnd;
    return text;
}
