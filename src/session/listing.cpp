// LIST: the entries of the current directory over a data connection, one
// "d" or "f" line each, every line also copied into the activity log.
#include "log/log.h"
#include "platform/file.h"
#include "session/commands.h"
#include "session/data_connection.h"
#include "session/listing.h"
#include "session/paths.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <cstring>
#include <poll.h>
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

} // namespace

std::size_t format_classic_listing_line(char* reply, const platform::DirectorySearch::Entry& entry)
{
    char* next = reply;
    *next++ = entry.isDirectory ? 'd' : 'f';
    std::memcpy(next, entry.name.data(), entry.name.size());
    next += entry.name.size();
    std::memcpy(next, REPLY_END.data(), REPLY_END.size());
    next += REPLY_END.size();
    *next = '\0';
    return static_cast<std::size_t>(next - reply);
}

void cmd_list(int slotIndex, char* /*argument*/, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    const SessionState& state = session_state(slotIndex);
    const Profile& profile = *state.profile;
    char diskPath[DISK_PATH_SIZE];
    const bool searchable = listing_directory(slotIndex, reply, diskPath);
    const bool atRoot = std::strcmp(slot.currentDir, "\\") == 0;

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET_LIST)) {
        data.close();
        reply_set(reply, profile.replies.cantOpenData);
        return;
    }
    // A fresh connection; the wait is on the socket itself, not the slot event.
    bool broken = platform::socket_wait(data.socket(), POLLOUT, platform::Deadline::within_ms(data_stall_ms()),
                                        state.control->socket()) != platform::WaitResult::Ready;

    // A directory that cannot be read lists as empty.
    platform::DirectorySearch search(state.rootFd, searchable ? diskPath : "");
    while (const platform::DirectorySearch::Entry* entry = broken ? nullptr : search.next()) {
        if (entry->name == "." || (atRoot && entry->name == ".."))
            continue;
        const std::size_t length = profile.formatListingLine(reply, *entry);
        if (data.transport().send_all(reply, length, data_stall_ms()) != platform::IoResult::Done) {
            broken = true;
            break;
        }
        // The wait paces the gap before the next line.
        if (profile.pacedSends)
            await_writable(slotIndex, data);
        if (profile.logListingLines)
            log_line(reply);
        slot.writeEvent->reset();
        if (transfer_check_control(slotIndex, 0) == TransferControl::Abort) {
            broken = true;
            break;
        }
    }
    // The client sees the end of the listing.
    data.close();
    if (!transfer_answer_abort(slotIndex, reply))
        reply_set(reply, broken ? profile.replies.transferAborted : profile.replies.transferDone);
}
