// RNFR and RNTO in the standard dialect: RNFR names an entry beneath the
// session's root, and RNTO, the very next command, renames it, counting in
// the quotas what it moves between roots and what it replaces.
#include "platform/file.h"
#include "platform/rename.h"
#include "platform/tree_usage.h"
#include "session/commands.h"
#include "session/paths.h"
#include "session/quota.h"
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
    if (argument_missing(argument) || !state.profile->resolveName(slotIndex, argument, reply, diskPath) ||
        disk_path_is_root(diskPath)) {
        reply_set(reply, STD_RENAME_FAILED);
        return;
    }
    // What the rename changes in the quotas: the entry moves from what the
    // accountants of its old place hold to what those of the new one hold
    // (the same ones, unless a root with a quota lies between them), and a
    // file it replaces is gone.
    const bool itself = from == diskPath;
    const bool across = !itself && quota_tracks_differently(state.quota, from.c_str(), diskPath);
    platform::TreeUsage moved;
    if (across && !platform::entry_usage_beneath(state.rootFd, from.c_str(), &moved))
        moved = {};
    const platform::TreeUsage replaced =
        itself ? platform::TreeUsage{} : quota_measure(state.quota, state.rootFd, diskPath);
    if (!platform::rename_beneath(state.rootFd, from.c_str(), diskPath)) {
        reply_set(reply, STD_RENAME_FAILED);
        return;
    }
    const auto count = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
    if (moved.entries != 0) {
        QuotaChange(state.quota, from.c_str()).done(-count(moved.bytes), -count(moved.entries));
        QuotaChange(state.quota, diskPath).done(count(moved.bytes), count(moved.entries));
    }
    if (replaced.entries != 0)
        QuotaChange(state.quota, diskPath).done(-count(replaced.bytes), -count(replaced.entries));
    reply_set(reply, STD_RENAME_DONE);
}
