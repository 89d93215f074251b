// The gate's rules and what a command table offers (FEAT, HELP).
#include "session/gate.h"

#include <algorithm>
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
