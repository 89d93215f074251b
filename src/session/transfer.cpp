// RETR and STOR: file contents, unchanged, over a data connection. The
// session's reply buffer is the transfer buffer; it ends holding the reply.
// Once "150 Creating data stream." has gone out, the reply says how the
// transfer ended: 226 only when every byte has been moved, 425 when the data
// connection could not be made, 426 when it broke, 451 when the local file
// could not be read or written.
#include "platform/file.h"
#include "session/commands.h"
#include "session/data_connection.h"
#include "session/paths.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/slots.h"

#include <cstdint>

namespace {

bool no_argument(const char* argument)
{
    return argument == nullptr || argument[0] == '\0';
}

} // namespace

void cmd_retr(int slotIndex, char* argument, char* reply)
{
    if (no_argument(argument)) {
        reply_set(reply, REPLY_FILENAME_REQUIRED);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    if (!resolve_name(slotIndex, argument, reply, diskPath)) {
        reply_set(reply, REPLY_FILE_FAILED);
        return;
    }
    platform::File file = platform::file_open_read(rootFd, diskPath);
    if (!file.valid()) {
        reply_set(reply, REPLY_FILE_FAILED);
        return;
    }
    // Measured once, on the open descriptor; 64 bits wide.
    const std::uint64_t size = file.size();

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET)) {
        file.close();
        data.close();
        reply_set(reply, REPLY_CANT_OPEN_DATA);
        return;
    }
    std::string_view outcome = REPLY_TRANSFER_DONE;
    std::uint64_t left = size;
    while (left > 0) {
        const std::size_t wanted = left < TRANSFER_BLOCK ? static_cast<std::size_t>(left) : TRANSFER_BLOCK;
        const ssize_t got = file.read_full(reply, wanted);
        if (got < 0) {
            outcome = REPLY_LOCAL_ERROR;
            break;
        }
        // Only what was read is sent, even when the file has shrunk meanwhile.
        if (got > 0 &&
            send_paced(slotIndex, data, reply, static_cast<std::size_t>(got)) != DataSend::Sent) {
            outcome = REPLY_TRANSFER_ABORTED;
            break;
        }
        if (static_cast<std::size_t>(got) < wanted) {
            // The file ended before the size it had when the transfer began.
            outcome = REPLY_LOCAL_ERROR;
            break;
        }
        left -= wanted;
    }
    file.close();
    data.close();
    reply_set(reply, outcome);
}

void cmd_stor(int slotIndex, char* argument, char* reply)
{
    if (no_argument(argument)) {
        reply_set(reply, REPLY_FILENAME_REQUIRED);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    // The root itself is never replaced.
    if (!resolve_name(slotIndex, argument, reply, diskPath) || disk_path_is_root(diskPath)) {
        reply_set(reply, REPLY_FILE_FAILED);
        return;
    }
    platform::File file = platform::file_create_write(rootFd, diskPath);
    if (!file.valid()) {
        reply_set(reply, REPLY_FILE_FAILED);
        return;
    }

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET)) {
        // The new, empty file stays.
        file.close();
        data.close();
        reply_set(reply, REPLY_CANT_OPEN_DATA);
        return;
    }
    // The data socket stays blocking: whatever arrives is written, until the
    // client closes the connection. What arrived before a failure stays.
    std::string_view outcome = REPLY_TRANSFER_DONE;
    for (;;) {
        const ssize_t received = platform::socket_receive(data.socket(), reply, TRANSFER_BLOCK);
        if (received == 0)
            break;
        if (received < 0) {
            outcome = REPLY_TRANSFER_ABORTED;
            break;
        }
        if (!file.write_all(reply, static_cast<std::size_t>(received))) {
            outcome = REPLY_LOCAL_ERROR;
            break;
        }
    }
    file.close();
    data.close();
    reply_set(reply, outcome);
}
