// RETR and STOR: file contents, unchanged, over a data connection. RETR
// sends from the file with sendfile in paced units of RETR_SEND_UNIT; STOR
// receives into the slot's own page-aligned transfer buffer and writes each
// piece. Nothing is allocated per transfer.
// Once "150 Creating data stream." has gone out, the reply says how the
// transfer ended: 226 only when every byte has been moved, 425 when the data
// connection could not be made, 426 when it broke, 451 when the local file
// could not be read or written. An upload goes into a file of its own and
// replaces an existing file only when it has ended with 226.
#include "platform/file.h"
#include "session/commands.h"
#include "session/data_connection.h"
#include "session/paths.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/slots.h"

#include <cstdint>

namespace {

// One transfer buffer per slot, page-aligned (a receive into a buffer off a
// page boundary runs at half speed), used only by the slot's session thread.
// Its pages are touched by the slot's first STOR and stay for the process.
alignas(4096) char transferBuffers[MAX_SESSIONS][TRANSFER_BUFFER_SIZE];

char* transfer_buffer(int slotIndex)
{
    return transferBuffers[static_cast<std::size_t>(slotIndex)];
}

} // namespace

void cmd_retr(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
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
        reply_set(reply, REPLY_CANT_OPEN_DATA);
        return;
    }
    // Exactly size bytes, unit by unit; a file that ends before that has
    // shrunk meanwhile, and what the client got is all it still holds.
    std::string_view outcome = REPLY_TRANSFER_DONE;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::uint64_t left = size - offset;
        const std::size_t unit = left < RETR_SEND_UNIT ? static_cast<std::size_t>(left) : RETR_SEND_UNIT;
        const platform::FileSend sent = send_file_paced(slotIndex, data, file, offset, unit);
        if (sent == platform::FileSend::ConnectionFailed) {
            outcome = REPLY_TRANSFER_ABORTED;
            break;
        }
        if (sent != platform::FileSend::Sent) {
            outcome = REPLY_LOCAL_ERROR;
            break;
        }
        offset += unit;
    }
    file.close();
    data.close();
    reply_set(reply, outcome);
}

void cmd_stor(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
        reply_set(reply, REPLY_FILENAME_REQUIRED);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    // The root itself is never replaced.
    if (!resolve_name(slotIndex, argument, reply, diskPath) || disk_path_is_root(diskPath)) {
        reply_set(reply, REPLY_FILE_FAILED);
        return;
    }
    platform::Upload file = platform::upload_open(rootFd, diskPath);
    if (!file.valid()) {
        reply_set(reply, REPLY_FILE_FAILED);
        return;
    }

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET)) {
        // A new, empty file stays; an existing file is left as it was.
        reply_set(reply, REPLY_CANT_OPEN_DATA);
        return;
    }
    // The data socket stays blocking: whatever arrives is written, until the
    // client closes the connection. After a failure a new file keeps what
    // arrived, and an existing file is left as it was.
    std::string_view outcome = REPLY_TRANSFER_DONE;
    char* buffer = transfer_buffer(slotIndex);
    for (;;) {
        const ssize_t received = platform::socket_receive(data.socket(), buffer, TRANSFER_BUFFER_SIZE);
        if (received == 0)
            break;
        if (received < 0) {
            outcome = REPLY_TRANSFER_ABORTED;
            break;
        }
        if (!file.write_all(buffer, static_cast<std::size_t>(received))) {
            outcome = REPLY_LOCAL_ERROR;
            break;
        }
    }
    // The end of the data is the end of the upload only while the session
    // goes on: a client that is killed closes its control connection with
    // the data connection, and a stopping server shuts both down.
    const SessionSlot& slot = slot_at(slotIndex);
    if (outcome == REPLY_TRANSFER_DONE &&
        (slot.closeRequested != 0 || platform::socket_peer_closed(slot.controlSocket)))
        outcome = REPLY_TRANSFER_ABORTED;
    if (outcome == REPLY_TRANSFER_DONE) {
        if (!file.commit())
            outcome = REPLY_LOCAL_ERROR;
    } else {
        file.close();
    }
    data.close();
    reply_set(reply, outcome);
}
