// The path builder and the commands that work on names without a data
// connection: PWD, CWD, MKD, RMD and DELE. Every file operation is made
// beneath the session's root descriptor, so the kernel refuses what the text rules let through
// (an absolute name, a link that leads out of the root).
#include "session/paths.h"

#include "platform/directory.h"
#include "platform/file.h"
#include "session/commands.h"
#include "session/quota.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <cstring>
#include <string_view>

namespace {

// CWD keeps every built path, and so every current directory, below this.
constexpr std::size_t PATH_LIMIT = 260;

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

bool has_parent_component(const char* name)
{
    const char* start = name;
    for (const char* c = name;; ++c) {
        if (*c == '\0' || is_separator(*c)) {
            if (c - start == 2 && start[0] == '.' && start[1] == '.')
                return true;
            if (*c == '\0')
                return false;
            start = c + 1;
        }
    }
}

// Stores the part of a built path after the root as the current directory,
// with one backslash before each name: a slash the client typed, or a run of
// separators, becomes one backslash, and a trailing one is dropped. CWD ..
// cuts at the last backslash, and PWD shows backslashes only; the root is
// "\" alone.
void keep_current_dir(char* currentDir, const char* rest)
{
    char* out = currentDir;
    *out++ = '\\';
    for (const char* c = rest; *c != '\0'; ++c) {
        if (!is_separator(*c))
            *out++ = *c;
        else if (out[-1] != '\\')
            *out++ = '\\';
    }
    if (out > currentDir + 1 && out[-1] == '\\')
        --out;
    *out = '\0';
}

} // namespace

void classic_current_dir_reply(int slotIndex, char* reply)
{
    const std::string_view dir = slot_at(slotIndex).currentDir;
    char* next = reply;
    for (std::string_view part : {session_replies(slotIndex).currentDirPrefix, dir, session_replies(slotIndex).currentDirSuffix}) {
        if (!part.empty())
            std::memcpy(next, part.data(), part.size());
        next += part.size();
    }
    *next = '\0';
}

std::string text_with_path(std::string_view text, std::string_view path)
{
    const std::size_t mark = text.find(REPLY_PATH_MARK);
    if (mark == std::string_view::npos)
        return std::string(text);
    std::string joined(text.substr(0, mark));
    joined += path;
    joined += text.substr(mark + REPLY_PATH_MARK.size());
    return joined;
}

void reply_with_path(char* reply, std::string_view text, std::string_view path)
{
    reply_set(reply, text_with_path(text, path));
}

namespace {

// A name for MKD, RMD or DELE, resolved to its place on disk; the root itself
// is never the target of one of them.
bool resolve_target(int slotIndex, const char* name, char* reply, char* diskPath)
{
    return session_profile(slotIndex).resolveName(slotIndex, name, reply, diskPath) && !disk_path_is_root(diskPath);
}

} // namespace

bool build_path(int slotIndex, const char* name, char* out)
{
    if (has_parent_component(name))
        return false;
    const SessionSlot& slot = slot_at(slotIndex);
    const std::string_view root = session_state(slotIndex).rootDirectory;
    const std::string_view nameText = name;
    const bool fromRoot = name[0] == '\\';
    const bool atRoot = std::strcmp(slot.currentDir, "\\") == 0;
    const std::string_view current = fromRoot || atRoot ? std::string_view() : std::string_view(slot.currentDir);
    const std::string_view separator = fromRoot ? std::string_view() : std::string_view("\\");
    if (root.size() + current.size() + separator.size() + nameText.size() >= REPLY_BUFFER_SIZE)
        return false;
    char* next = out;
    for (std::string_view part : {root, current, separator, nameText}) {
        if (!part.empty())
            std::memcpy(next, part.data(), part.size());
        next += part.size();
    }
    if (next > out && next[-1] == '\\')
        --next;
    *next = '\0';
    return true;
}

bool disk_path_of(const char* builtPath, std::string_view root, char* diskPath, std::size_t diskPathSize)
{
    const std::size_t rootLength = root.size();
    if (std::strncmp(builtPath, root.data(), rootLength) != 0 || diskPathSize < 2)
        return false;
    std::size_t length = 0;
    const char* c = builtPath + rootLength;
    while (*c != '\0') {
        while (is_separator(*c))
            ++c;
        const char* start = c;
        while (*c != '\0' && !is_separator(*c))
            ++c;
        const auto componentLength = static_cast<std::size_t>(c - start);
        if (componentLength == 0 || (componentLength == 1 && start[0] == '.'))
            continue;
        const std::size_t needed = (length > 0 ? 1 : 0) + componentLength;
        if (length + needed >= diskPathSize)
            return false;
        if (length > 0)
            diskPath[length++] = '/';
        std::memcpy(diskPath + length, start, componentLength);
        length += componentLength;
    }
    if (length == 0)
        diskPath[length++] = '.';
    diskPath[length] = '\0';
    return true;
}

bool disk_path_is_root(const char* diskPath)
{
    return std::strcmp(diskPath, ".") == 0;
}

bool resolve_name(int slotIndex, const char* name, char* out, char* diskPath)
{
    return build_path(slotIndex, name, out) &&
           disk_path_of(out, session_state(slotIndex).rootDirectory, diskPath, DISK_PATH_SIZE);
}

void cmd_pwd(int slotIndex, char* /*argument*/, char* reply)
{
    session_profile(slotIndex).currentDirReply(slotIndex, reply);
}

void cmd_cwd(int slotIndex, char* argument, char* reply)
{
    session_profile(slotIndex).changeDirectory(slotIndex, argument, reply);
}

void classic_change_directory(int slotIndex, char* argument, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    if (argument_missing(argument)) {
        classic_current_dir_reply(slotIndex, reply);
        return;
    }
    if (std::strcmp(argument, "..") == 0) {
        if (std::strcmp(slot.currentDir, "\\") == 0) {
            reply_set(reply, session_replies(slotIndex).noSuchDir);
            return;
        }
        char* last = std::strrchr(slot.currentDir, '\\');
        if (last == slot.currentDir)
            std::strcpy(slot.currentDir, "\\");
        else
            *last = '\0';
        reply_set(reply, session_replies(slotIndex).dirChanged);
        return;
    }
    if (std::strcmp(argument, ".") == 0) {
        std::strcpy(slot.currentDir, "\\");
        reply_set(reply, session_replies(slotIndex).dirChanged);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    if (!session_profile(slotIndex).resolveName(slotIndex, argument, reply, diskPath) || std::strlen(reply) >= PATH_LIMIT ||
        !platform::path_exists_beneath(session_state(slotIndex).rootFd, diskPath)) {
        reply_set(reply, session_replies(slotIndex).noSuchDir);
        return;
    }
    // The text kept is what the client typed, through the builder.
    keep_current_dir(slot.currentDir, reply + session_state(slotIndex).rootDirectory.size());
    reply_set(reply, session_replies(slotIndex).dirChanged);
}

void cmd_mkd(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
        reply_set(reply, session_replies(slotIndex).dirnameRequired);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    if (!resolve_target(slotIndex, argument, reply, diskPath)) {
        reply_set(reply, session_replies(slotIndex).dirFailed);
        return;
    }
    // A folder is an entry of the account's quota.
    QuotaChange quota(session_state(slotIndex).quota, diskPath);
    if (!quota.reserve(0, 1)) {
        reply_set(reply, session_replies(slotIndex).quotaExceeded);
        return;
    }
    if (!platform::make_directory_beneath(session_state(slotIndex).rootFd, diskPath)) {
        reply_set(reply, session_replies(slotIndex).dirFailed);
        return;
    }
    quota.done(0, 1);
    // A dialect whose reply names the new directory shows it as resolved.
    const std::string shown = session_profile(slotIndex).quotePath(reply);
    reply_with_path(reply, session_replies(slotIndex).dirCreated, shown);
}

void cmd_rmd(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
        reply_set(reply, session_replies(slotIndex).dirnameRequired);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    SessionState& state = session_state(slotIndex);
    const bool done =
        resolve_target(slotIndex, argument, reply, diskPath) && platform::remove_directory_beneath(state.rootFd, diskPath);
    // An empty folder is one entry.
    if (done && quota_tracks(state.quota, diskPath))
        QuotaChange(state.quota, diskPath).done(0, -1);
    reply_set(reply, done ? session_replies(slotIndex).dirRemoved : session_replies(slotIndex).dirFailed);
}

void cmd_dele(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
        reply_set(reply, session_replies(slotIndex).filenameRequired);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    SessionState& state = session_state(slotIndex);
    if (!resolve_target(slotIndex, argument, reply, diskPath)) {
        reply_set(reply, session_replies(slotIndex).fileFailed);
        return;
    }
    // What the entry held, where a quota counts it, measured before it goes.
    const platform::TreeUsage held = quota_measure(state.quota, state.rootFd, diskPath);
    const bool done = platform::delete_file_beneath(state.rootFd, diskPath);
    if (done && held.entries != 0)
        QuotaChange(state.quota, diskPath)
            .done(-static_cast<std::int64_t>(held.bytes), -static_cast<std::int64_t>(held.entries));
    reply_set(reply, done ? session_replies(slotIndex).fileDeleted : session_replies(slotIndex).fileFailed);
}
