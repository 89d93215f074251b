// RETR and STOR: file contents, unchanged, over a data connection. RETR
// sends from the file in paced units of RETR_SEND_UNIT, by the server's
// send_method: with sendfile, or through the slot's own page-aligned
// transfer buffer in blocks of COPY_BLOCK; STOR receives into that buffer
// and writes each piece. Nothing is allocated per transfer (a slot's buffer
// is made by its first transfer that needs one).
// Once "150 Creating data stream." has gone out, the reply says how the
// transfer ended: 226 only when every byte has been moved, 425 when the data
// connection could not be made, 426 when it broke, 451 when the local file
// could not be read or written. An upload goes into a file of its own and
// replaces an existing file only when it has ended with 226. Each transfer
// that has begun leaves a line in the transfer log, when there is one.
#include "log/transfer_log.h"
#include "platform/aligned_memory.h"
#include "platform/file.h"
#include "platform/upload.h"
#include "session/commands.h"
#include "session/data_connection.h"
#include "session/metrics.h"
#include "session/paths.h"
#include "session/quota.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/transfer_pace.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

using TransferClock = std::chrono::steady_clock;

// Whether the sendfile method corks the data connection for the whole
// download (TCP_CORK: a partly filled segment at the end of a unit waits
// for the next one), as the build says (KAVLUNE_SENDFILE_CORK, on unless
// told otherwise); docs/performance.md has what each way measured.
constexpr bool SENDFILE_CORKED = KAVLUNE_SENDFILE_CORK != 0;

// One transfer buffer per slot, page-aligned (a receive into a buffer off a
// page boundary runs at half speed), used only by the slot's session thread:
// by STOR whole, by RETR's copy method for one COPY_BLOCK. It is made by the
// slot's first transfer that needs one and kept for the process, so a slot
// that never moves a file through it (an idle session, a sendfile download)
// costs nothing, and its pages are touched only as far as transfers fill it.
constexpr std::size_t TRANSFER_BUFFER_ALIGNMENT = 4096;
struct BufferFree {
    void operator()(char* buffer) const { platform::aligned_memory_free(buffer); }
};
std::array<std::unique_ptr<char, BufferFree>, SLOT_CAPACITY> transferBuffers;

// The slot's transfer buffer, made now if it has none; nullptr when there is
// no memory for it.
char* transfer_buffer(int slotIndex)
{
    std::unique_ptr<char, BufferFree>& buffer = transferBuffers[static_cast<std::size_t>(slotIndex)];
    if (!buffer)
        buffer.reset(static_cast<char*>(platform::aligned_memory(TRANSFER_BUFFER_ALIGNMENT, TRANSFER_BUFFER_SIZE)));
    return buffer.get();
}

// The transfer log's line for a transfer of the file diskPath (beneath the
// session's root) that began at began.
// Counted for the status endpoint too: the transfer ended with reply.
void log_transfer(int slotIndex, TransferDirection direction, const char* diskPath, std::uint64_t bytes,
                  TransferClock::time_point began, std::string_view outcome)
{
    const bool complete = outcome == session_replies(slotIndex).transferDone;
    metrics_transfer_ended(direction == TransferDirection::Outgoing ? MetricDirection::Download
                                                                    : MetricDirection::Upload,
                           bytes, outcome);
    if (!transfer_log_enabled())
        return;
    const SessionState& state = session_state(slotIndex);
    std::string file = state.rootDirectory;
    if (file.empty() || file.back() != '/')
        file += '/';
    file += diskPath;
    const std::string host = state.clientEndpoint.address_text();
    TransferRecord record;
    record.finished = std::time(nullptr);
    record.seconds = std::chrono::duration<double>(TransferClock::now() - began).count();
    record.remoteHost = host;
    record.bytes = bytes;
    record.path = file;
    record.direction = direction;
    // An anonymous session goes by the e-mail text it gave, as xferlog has it.
    record.anonymous = state.anonymous;
    record.userName = state.anonymous ? std::string_view(state.anonymousEmail) : slot_at(slotIndex).userName;
    record.complete = complete;
    record.secured = state.protectData;
    transfer_log_write(record);
}

} // namespace

void cmd_retr(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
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
    // The copy method reads through the slot's buffer, and so does an
    // encrypted data connection, whatever the method (unless the kernel
    // encrypts); the plain sendfile needs none.
    char* copyBuffer = nullptr;
    if (sendMethod == platform::SendMethod::Copy || state.protectData) {
        copyBuffer = transfer_buffer(slotIndex);
        if (copyBuffer == nullptr) {
            reply_set(reply, replies.fileFailed);
            return;
        }
    }
    platform::File file = platform::file_open_read(state.rootFd, diskPath);
    if (!file.valid()) {
        reply_set(reply, replies.fileFailed);
        return;
    }
    // Measured once, on the open descriptor; 64 bits wide. A restart offset
    // (REST) applies to this transfer only.
    const std::uint64_t size = file.size();
    const std::uint64_t start = std::min(session_state(slotIndex).restOffset, size);
    session_state(slotIndex).restOffset = 0;

    const TransferClock::time_point began = TransferClock::now();
    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET, true)) {
        log_transfer(slotIndex, TransferDirection::Outgoing, diskPath, 0, began, replies.cantOpenData);
        reply_set(reply, replies.cantOpenData);
        return;
    }
    data.watch_input(state.profile->readsDuringTransfers);
    // The session's download limit paces the units; each is then what the
    // rate moves in RATE_UNIT_MS (at most RATE_UNIT_MOST).
    TransferPace pace(state.downloadRate);
    const std::size_t unitMost = pace.limited() ? pace.unit(RATE_UNIT_MOST) : RETR_SEND_UNIT;
    // A file sent in one unit is one sendfile call: nothing to hold back. A
    // paced unit goes whole before its pause: its last segment held through
    // the pause would only come later.
    const bool corked = SENDFILE_CORKED && sendMethod == platform::SendMethod::Sendfile && !pace.limited() &&
                        size - start > RETR_SEND_UNIT;
    if (corked)
        data.transport().hold_partial_segments(true);
    // Exactly size bytes, unit by unit; a file that ends before that has
    // shrunk meanwhile, and what the client got is all it still holds. A
    // client that takes nothing for data_timeout, or closes its control
    // connection, ends the transfer as a broken connection does.
    std::string_view outcome = replies.transferDone;
    std::uint64_t offset = start;
    while (offset < size) {
        // A limited download waits for its unit's turn (a pause that the
        // client's ABOR and hang-up cut short and its STAT does not).
        if (transfer_wait_turn(slotIndex, data, pace) == TransferControl::Abort) {
            outcome = replies.transferAborted;
            break;
        }
        const std::uint64_t left = size - offset;
        const std::size_t unit = left < unitMost ? static_cast<std::size_t>(left) : unitMost;
        std::size_t count = 0;
        const platform::FileSend sent = send_file_paced(slotIndex, data, file, offset, unit, copyBuffer, &count);
        if (sent == platform::FileSend::Interrupted) {
            // The client has said something meanwhile: ABOR, STAT, or a
            // command for after the transfer.
            offset += count;
            pace.moved(count);
            if (transfer_check_control(slotIndex, pace) == TransferControl::Abort) {
                outcome = replies.transferAborted;
                break;
            }
            if (state.reader != nullptr && state.reader->full())
                data.watch_input(false);
            continue;
        }
        if (sent == platform::FileSend::ConnectionFailed || sent == platform::FileSend::TimedOut) {
            outcome = replies.transferAborted;
            break;
        }
        if (sent != platform::FileSend::Sent) {
            outcome = replies.localError;
            break;
        }
        offset += unit;
        pace.moved(unit);
        if (offset < size && !pace.limited() && transfer_check_control(slotIndex, pace) == TransferControl::Abort) {
            outcome = replies.transferAborted;
            break;
        }
    }
    // A limited download ends no sooner than its bytes take at the rate, so
    // that its client sees no more than the rate over the whole transfer.
    if (outcome == replies.transferDone && transfer_wait_turn(slotIndex, data, pace) == TransferControl::Abort)
        outcome = replies.transferAborted;
    // What the cork holds goes out before the connection is closed.
    if (corked)
        data.transport().hold_partial_segments(false);
    file.close();
    data.close();
    log_transfer(slotIndex, TransferDirection::Outgoing, diskPath, offset - start, began, outcome);
    if (!transfer_answer_abort(slotIndex, reply))
        reply_set(reply, outcome);
}

namespace {

// STOR and APPE: an upload written aside and put in place at a clean end,
// or, to append or to resume at a REST offset, written into the file itself.
void store(int slotIndex, char* argument, char* reply, bool append)
{
    SessionState& state = session_state(slotIndex);
    const ReplyTable& replies = state.profile->replies;
    if (argument_missing(argument)) {
        reply_set(reply, replies.filenameRequired);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    // The root itself is never replaced.
    if (!state.profile->resolveName(slotIndex, argument, reply, diskPath) || disk_path_is_root(diskPath)) {
        reply_set(reply, replies.fileFailed);
        return;
    }
    const std::uint64_t restart = state.restOffset;
    state.restOffset = 0;
    char* buffer = transfer_buffer(slotIndex);
    if (buffer == nullptr) {
        reply_set(reply, replies.fileFailed);
        return;
    }
    // Into the anonymous upload folder, only as a name nothing has yet.
    const platform::UploadName naming =
        state.newNamesOnly ? platform::UploadName::MustBeNew : platform::UploadName::MayReplace;
    platform::Upload file = append || restart > 0
                                ? platform::upload_open_in_place(state.rootFd, diskPath, append, restart, naming)
                                : platform::upload_open(state.rootFd, diskPath, naming);
    if (!file.valid()) {
        reply_set(reply, replies.fileFailed);
        return;
    }
    // The account's quota, before anything is sent: a new name needs an
    // entry, and what grows the root room for its bytes as they come.
    const bool inPlace = append || restart > 0;
    const bool newName = !file.target_existed();
    const std::uint64_t oldSize = file.target_size();
    const std::uint64_t start = append ? oldSize : restart;
    UploadQuota quota(state.quota, diskPath, newName, oldSize, inPlace ? start : 0);
    if (!quota.begin()) {
        file.discard();
        reply_set(reply, replies.quotaExceeded);
        return;
    }

    const TransferClock::time_point began = TransferClock::now();
    DataConnection data(slotIndex);
    if (!open_data_connection(data, ERROR_SOCKET)) {
        // A new, empty file stays; an existing file is left as it was.
        file.close();
        if (newName)
            quota.done(0, 1);
        log_transfer(slotIndex, TransferDirection::Incoming, diskPath, 0, began, replies.cantOpenData);
        reply_set(reply, replies.cantOpenData);
        return;
    }
    // Whatever arrives is written, until the client ends the data.
    // After a failure a new file keeps what arrived, and an existing file is
    // left as it was. A client that sends nothing for data_timeout, or closes
    // its control connection, breaks the transfer.
    std::string_view outcome = replies.transferDone;
    const int stallMs = data_stall_ms();
    // A dialect that reads its control connection meanwhile wakes for it too.
    data.watch_input(state.profile->readsDuringTransfers);
    // The session's upload limit paces the receives: each takes at most what
    // the rate moves in RATE_UNIT_MS, then waits for the next one's turn,
    // and the client's sends wait in its connection meanwhile.
    TransferPace pace(state.uploadRate);
    const std::size_t unitMost = pace.unit(TRANSFER_BUFFER_SIZE);
    for (;;) {
        if (transfer_wait_turn(slotIndex, data, pace) == TransferControl::Abort) {
            outcome = replies.transferAborted;
            break;
        }
        std::size_t received = 0;
        const platform::IoResult result = data.transport().receive(
            buffer, unitMost, &received, platform::Deadline::within_ms(stallMs), data.watch());
        // The transport says what the end of the data is: for the plain one
        // the client's orderly close. A stream it knows to be cut is no end.
        if (result == platform::IoResult::Closed)
            break;
        if (result == platform::IoResult::Watched && state.profile->readsDuringTransfers) {
            if (transfer_check_control(slotIndex, pace) == TransferControl::Abort) {
                outcome = replies.transferAborted;
                break;
            }
            // What waits for the end of the transfer fills the reader: from
            // then on only a hang-up of the control connection wakes this.
            if (state.reader != nullptr && state.reader->full())
                data.watch_input(false);
            continue;
        }
        if (result != platform::IoResult::Done) {
            outcome = replies.transferAborted;
            break;
        }
        if (!quota.wrote(received)) {
            outcome = replies.quotaExceeded;
            break;
        }
        if (!file.write_all(buffer, received)) {
            outcome = platform::last_write_lacked_space() ? replies.diskFull : replies.localError;
            break;
        }
        pace.moved(received);
    }
    const std::uint64_t moved = pace.bytes();
    // The end of the data is the end of the upload only while the session
    // goes on: a client that is killed closes its control connection with
    // the data connection, and a stopping server shuts both down.
    if (outcome == replies.transferDone &&
        (slot_at(slotIndex).closeRequested != 0 || state.control->peer_closed()))
        outcome = replies.transferAborted;
    // What the root holds afterwards: an upload refused by the quota leaves
    // nothing; an incomplete one written aside keeps the file it was to
    // replace, or leaves a new name what arrived; one written in place
    // keeps what arrived.
    const std::uint64_t inPlaceSize = std::max(oldSize, start + moved);
    const std::int64_t grown = inPlace ? static_cast<std::int64_t>(inPlaceSize - oldSize)
                                       : static_cast<std::int64_t>(moved) - static_cast<std::int64_t>(oldSize);
    if (outcome == replies.quotaExceeded) {
        file.discard();
    } else if (outcome == replies.transferDone) {
        if (!file.commit())
            outcome = replies.localError;
        else
            quota.done(grown, newName ? 1 : 0);
    } else {
        file.close();
        if (inPlace)
            quota.done(grown, newName ? 1 : 0);
        else if (newName)
            quota.done(static_cast<std::int64_t>(moved), 1);
    }
    data.close();
    log_transfer(slotIndex, TransferDirection::Incoming, diskPath, moved, began, outcome);
    if (!transfer_answer_abort(slotIndex, reply))
        reply_set(reply, outcome);
}

} // namespace

void cmd_stor(int slotIndex, char* argument, char* reply)
{
    store(slotIndex, argument, reply, false);
}

void cmd_appe(int slotIndex, char* argument, char* reply)
{
    store(slotIndex, argument, reply, true);
}
