// RNFR and RNTO in the standard dialect: RNFR names an entry beneath the
// session's root, and RNTO, the very next command, renames it.
#include "platform/file.h"
#include "platform/rename.h"
#include "session/commands.h"
#include "session/paths.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/standard_replies.h"

#include <string>

void cmd_rnfr(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    char diskPath[DISK_PATH_SIZE];
    if (argument_missing(argument) ||
        !state.profile->resolveName(slotIndex, argument, reply, diskPath) || disk_path_is_root(diskPath) ||
        !platform::path_exists_beneath(state.rootFd, diskPath)) {
        reply_set(reply, STD_FILE_FAILED);
        return;
    }
    state.renameFrom = diskPath;
    reply_set(reply, STD_RENAME_READY);
}

void cmd_rnto(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    // The gate lets RNTO through only right after RNFR's 350, which left the
    // source; without one there is nothing to rename.
    if (state.renameFrom.empty()) {
        reply_set(reply, STD_RENAME_FIRST);
        return;
    }
    const std::string from = std::move(state.renameFrom);
    state.renameFrom.clear();
    char diskPath[DISK_PATH_SIZE];
    const bool done = !argument_missing(argument) &&
                      state.profile->resolveName(slotIndex, argument, reply, diskPath) &&
                      !disk_path_is_root(diskPath) && platform::rename_beneath(state.rootFd, from.c_str(), diskPath);
    reply_set(reply, done ? STD_RENAME_DONE : STD_RENAME_FAILED);
}
