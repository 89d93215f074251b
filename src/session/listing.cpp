// LIST: the entries of the current directory over a data connection, one
// "d" or "f" line each, every line also copied into the activity log.
#include "log/log.h"
#include "platform/file.h"
#include "session/commands.h"
#include "session/data_connection.h"
#include "session/paths.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/slots.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view SEARCH_PATTERN = "*.*";

// rootDirectory, currentDir, a backslash unless at the root, then "*.*", in
// reply. The directory to read is the pattern without its last part.
bool listing_directory(int slotIndex, char* reply, char* diskPath)
{
    const SessionSlot& slot = slot_at(slotIndex);
    const bool atRoot = std::strcmp(slot.currentDir, "\\") == 0;
    const std::string_view current = slot.currentDir;
    const std::string_view separator = atRoot ? std::string_view() : std::string_view("\\");
    char* next = reply;
    for (std::string_view part : {std::string_view(rootDirectory), current, separator, SEARCH_PATTERN}) {
        if (!part.empty())
            std::memcpy(next, part.data(), part.size());
        next += part.size();
    }
    *next = '\0';
    next[-static_cast<std::ptrdiff_t>(SEARCH_PATTERN.size())] = '\0';
    return disk_path_of(reply, diskPath, DISK_PATH_SIZE);
}

// "d" for a directory itself, "f" for everything else (files, links, devices).
std::size_t format_line(char* reply, const platform::DirectorySearch::Entry& entry)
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

} // namespace

void cmd_list(int slotIndex, char* /*argument*/, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    char diskPath[DISK_PATH_SIZE];
    const bool searchable = listing_directory(slotIndex, reply, diskPath);
    const bool atRoot = std::strcmp(slot.currentDir, "\\") == 0;

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET_LIST)) {
        data.close();
        reply_set(reply, REPLY_CANT_OPEN_DATA);
        return;
    }
    // A fresh connection; the wait is on the socket itself, not the slot event.
    (void)platform::socket_wait_writable(data.socket(), -1);

    bool broken = false;
    // A directory that cannot be read lists as empty.
    platform::DirectorySearch search(rootFd, searchable ? diskPath : "");
    while (const platform::DirectorySearch::Entry* entry = search.next()) {
        if (entry->name == "." || (atRoot && entry->name == ".."))
            continue;
        const std::size_t length = format_line(reply, *entry);
        if (platform::socket_send_all(data.socket(), reply, length) != platform::SendResult::Sent) {
            broken = true;
            break;
        }
        // The wait paces the gap before the next line.
        await_writable(slotIndex, data);
        log_line(reply);
        slot.writeEvent->reset();
    }
    // The client sees the end of the listing.
    data.close();
    reply_set(reply, broken ? REPLY_TRANSFER_ABORTED : REPLY_TRANSFER_DONE);
}
