// Virtual paths of the standard dialect, and its PWD and CWD.
#include "session/standard_paths.h"

#include "platform/directory.h"
#include "platform/file.h"
#include "session/paths.h"
#include "session/session.h"
#include "session/session_state.h"

#include <cstring>

bool virtual_path_of(std::string_view cwd, std::string_view name, std::string* out)
{
    std::string result;
    // Each component of the start, then of the name, onto the result.
    auto add = [&result](std::string_view path) {
        std::size_t at = 0;
        while (at <= path.size()) {
            std::size_t end = path.find('/', at);
            if (end == std::string_view::npos)
                end = path.size();
            const std::string_view part = path.substr(at, end - at);
            if (part == "..") {
                const std::size_t slash = result.rfind('/');
                result.erase(slash == std::string::npos ? 0 : slash);
            } else if (!part.empty() && part != ".") {
                result += '/';
                result += part;
            }
            at = end + 1;
        }
    };
    if (name.empty() || name[0] != '/')
        add(cwd);
    add(name);
    // push_back, not = "/": GCC 12 at -O3 takes that assignment for an
    // overlapping copy (-Wrestrict) and the Release build fails.
    if (result.empty())
        result.push_back('/');
    if (result.size() > VIRTUAL_PATH_MAX)
        return false;
    *out = std::move(result);
    return true;
}

bool virtual_to_disk(std::string_view virtualPath, char* diskPath, std::size_t diskPathSize)
{
    std::string_view relative = virtualPath;
    while (!relative.empty() && relative[0] == '/')
        relative.remove_prefix(1);
    if (relative.empty())
        relative = ".";
    if (relative.size() >= diskPathSize)
        return false;
    std::memcpy(diskPath, relative.data(), relative.size());
    diskPath[relative.size()] = '\0';
    return true;
}

std::string quote_virtual_path(std::string_view path)
{
    std::string quoted;
    quoted.reserve(path.size());
    for (char c : path) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted;
}

bool standard_resolve_name(int slotIndex, const char* name, char* out, char* diskPath)
{
    std::string resolved;
    if (!virtual_path_of(session_state(slotIndex).virtualDir, name, &resolved) ||
        !virtual_to_disk(resolved, diskPath, DISK_PATH_SIZE))
        return false;
    reply_set(out, resolved);
    return true;
}

void standard_current_dir_reply(int slotIndex, char* reply)
{
    // Built in place, cut where reply_set would cut it: a PWD allocates nothing.
    const ReplyTable& replies = session_replies(slotIndex);
    std::size_t length = 0;
    auto append = [&](char c) {
        if (length < REPLY_BUFFER_SIZE - 1)
            reply[length++] = c;
    };
    for (char c : replies.currentDirPrefix)
        append(c);
    for (char c : session_state(slotIndex).virtualDir) {
        append(c);
        if (c == '"')
            append('"');
    }
    for (char c : replies.currentDirSuffix)
        append(c);
    reply[length] = '\0';
}

void standard_change_directory(int slotIndex, char* name, char* reply)
{
    SessionState& state = session_state(slotIndex);
    char diskPath[DISK_PATH_SIZE];
    if (argument_missing(name) || !standard_resolve_name(slotIndex, name, reply, diskPath) ||
        !platform::directory_exists_beneath(state.rootFd, diskPath)) {
        reply_set(reply, state.profile->replies.noSuchDir);
        return;
    }
    state.virtualDir = reply;
    reply_set(reply, state.profile->replies.dirChanged);
}
