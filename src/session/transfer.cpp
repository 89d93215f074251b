// RETR and STOR: file contents, unchanged, over a data connection. RETR
// sends from the file with sendfile in paced units of RETR_SEND_UNIT; STOR
// receives into the slot's own page-aligned transfer buffer and writes each
// piece. Nothing is allocated per transfer.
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
#include "session/session_state.h"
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
    const SessionState& state = session_state(slotIndex);
    const ReplyTable& replies = state.profile->replies;
    if (argument_missing(argument)) {
        reply_set(reply, replies.filenameRequired);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    if (!state.profile->resolveName(slotIndex, argument, reply, diskPath)) {
        reply_set(reply, replies.fileFailed);
        return;
    }
    platform::File file = platform::file_open_read(state.rootFd, diskPath);
    if (!file.valid()) {
        reply_set(reply, replies.fileFailed);
        return;
    }
    // Measured once, on the open descriptor; 64 bits wide.
    const std::uint64_t size = file.size();

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET)) {
        reply_set(reply, replies.cantOpenData);
        return;
    }
    // Exactly size bytes, unit by unit; a file that ends before that has
    // shrunk meanwhile, and what the client got is all it still holds. A
    // client that takes nothing for data_timeout, or closes its control
    // connection, ends the transfer as a broken connection does.
    std::string_view outcome = replies.transferDone;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::uint64_t left = size - offset;
        const std::size_t unit = left < RETR_SEND_UNIT ? static_cast<std::size_t>(left) : RETR_SEND_UNIT;
        const platform::FileSend sent = send_file_paced(slotIndex, data, file, offset, unit);
        if (sent == platform::FileSend::ConnectionFailed || sent == platform::FileSend::TimedOut) {
            outcome = replies.transferAborted;
            break;
        }
        if (sent != platform::FileSend::Sent) {
            outcome = replies.localError;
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
    const SessionState& state = session_state(slotIndex);
    const ReplyTable& replies = state.profile->replies;
    if (argument_missing(argument)) {
        reply_set(reply, replies.filenameRequired);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    // The root itself is never replaced; a read-only account replaces nothing.
    if (state.readOnly || !state.profile->resolveName(slotIndex, argument, reply, diskPath) ||
        disk_path_is_root(diskPath)) {
        reply_set(reply, replies.fileFailed);
        return;
    }
    platform::File file = platform::file_create_write(state.rootFd, diskPath);
    if (!file.valid()) {
        reply_set(reply, replies.fileFailed);
        return;
    }

    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET)) {
        // The new, empty file stays.
        reply_set(reply, replies.cantOpenData);
        return;
    }
    // Whatever arrives is written, until the client closes the connection.
    // What arrived before a failure stays. A client that sends nothing for
    // data_timeout, or closes its control connection, breaks the transfer.
    std::string_view outcome = replies.transferDone;
    char* buffer = transfer_buffer(slotIndex);
    const int stallMs = data_stall_ms();
    for (;;) {
        std::size_t received = 0;
        const platform::IoResult result =
            data.transport().receive(buffer, TRANSFER_BUFFER_SIZE, &received, platform::Deadline::within_ms(stallMs));
        if (result == platform::IoResult::Closed)
            break;
        if (result != platform::IoResult::Done) {
            outcome = replies.transferAborted;
            break;
        }
        if (!file.write_all(buffer, received)) {
            outcome = replies.localError;
            break;
        }
    }
    file.close();
    data.close();
    reply_set(reply, outcome);
}
