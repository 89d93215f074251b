// Virtual paths of the standard dialect, and its PWD and CWD.
#include "session/standard_paths.h"

#include "platform/directory.h"
#include "platform/file.h"
#include "session/paths.h"
#include "session/session.h"
#include "session/session_state.h"

#include <cstring>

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
