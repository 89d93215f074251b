// PORT, the opening of a data connection (connected or accepted) and the
// paced send.
#include "session/data_connection.h"

#include "platform/byte_order.h"
#include "platform/notify.h"
#include "platform/ui.h"
#include "log/log.h"
#include "session/commands.h"
#include "session/data_port.h"
#include "session/metrics.h"
#include "session/passive.h"
#include "session/paths.h"
#include "session/replies.h"
#include "session/security.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A leading decimal integer in the manner of atoi: optional spaces and sign,
// then digits up to the first non-digit. Out-of-range values saturate at the
// limits of a 32-bit int instead of overflowing.
std::int64_t leading_integer(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<std::int64_t>(INT_MAX) + 1)
            value = static_cast<std::int64_t>(INT_MAX) + 1;
    }
    value = negative ? -value : value;
    if (value > INT_MAX)
        value = INT_MAX;
    return value;
}

unsigned slot_message(int slotIndex)
{
    return WM_SLOT_EVENT_BASE + static_cast<unsigned>(slotIndex);
}

// Tells the operator of a data connection that failed, where the dialect
// shows no error box.
void log_connect_failure(const platform::Endpoint& endpoint, const char* what)
{
    char line[LOG_LINE_MAX];
    std::snprintf(line, sizeof line, LOG_DATA_CONNECT_FAILED, endpoint.address_text().c_str(),
                  static_cast<unsigned>(endpoint.port()), what);
    log_line(line);
}

const char* connect_failure_text(platform::ConnectResult result)
{
    switch (result) {
    case platform::ConnectResult::TimedOut: return "no answer within data_timeout";
    case platform::ConnectResult::Watched: return "the control connection closed";
    default: return "refused or unreachable";
    }
}

// The passive opening: the client's connection, accepted on the session's
// passive listener.
bool accept_data_connection(int slotIndex, platform::Socket* socket)
{
    SessionState& state = session_state(slotIndex);
    const unsigned port = state.passivePort;
    const PassiveAccept accepted =
        passive_accept(slotIndex, platform::Deadline::after_seconds(sessionLimits.dataTimeout), socket);
    if (accepted == PassiveAccept::Accepted)
        return true;
    const char* what = accepted == PassiveAccept::TimedOut ? "no connection from the client within data_timeout"
                       : accepted == PassiveAccept::Watched ? "the control connection closed"
                                                            : "the listener failed";
    char line[LOG_LINE_MAX];
    std::snprintf(line, sizeof line, LOG_DATA_ACCEPT_FAILED, port, what);
    log_line(line);
    return false;
}

} // namespace

// The server would dial itself through its own port, and both sessions
// would wait on each other.
bool data_port_allowed(std::uint16_t port)
{
    return port >= LOWEST_DATA_PORT && port != listeningPort.load() && port != implicitTlsPort.load();
}

int data_stall_ms()
{
    return sessionLimits.dataTimeout > 0 ? sessionLimits.dataTimeout * 1000 : platform::NO_STALL_LIMIT;
}

void cmd_port(int slotIndex, char* argument, char* reply)
{
    const ReplyTable& replies = session_replies(slotIndex);
    if (argument_missing(argument)) {
        reply_set(reply, replies.portRequired);
        return;
    }
    // h1,h2,h3,h4,p1,p2: the fourth comma ends the address, the fifth p1.
    char* commas[5] = {};
    int found = 0;
    for (char* c = argument; *c != '\0' && found < 5; ++c) {
        if (*c == ',')
            commas[found++] = c;
    }
    if (found < 5) {
        reply_set(reply, replies.portRequired);
        return;
    }
    commas[0][0] = commas[1][0] = commas[2][0] = '.';
    commas[3][0] = commas[4][0] = '\0';
    std::uint32_t address = platform::address_from_dotted(argument);
    const std::int64_t p1 = leading_integer(commas[3] + 1);
    const std::int64_t p2 = leading_integer(commas[4] + 1);
    // Kept to 16 bits; the modular conversion is defined for any sign.
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint64_t>(p1 * 256 + p2) & 0xFFFFu);
    reply_set(reply, port_take_endpoint(slotIndex, address, port, false) ? replies.portOk : replies.portRequired);
}

bool port_take_endpoint(int slotIndex, std::uint32_t address, std::uint16_t port, bool unspecifiedIsClient)
{
    SessionSlot& slot = slot_at(slotIndex);
    SessionState& state = session_state(slotIndex);
    if (unspecifiedIsClient && address == 0 && state.clientEndpoint.family() == platform::Endpoint::Family::IPv4)
        address = state.clientEndpoint.ipv4_address();
    // The client's own address only: for an IPv4 client the slot's
    // clientAddress, and an IPv6 client has no address PORT can name.
    if (!platform::Endpoint::ipv4(address, 0).same_host(state.clientEndpoint) || !data_port_allowed(port))
        return false;
    slot.dataAddress = address;
    slot.dataPort = platform::network_order_16(port);
    state.dataEndpoint = platform::Endpoint::ipv4(slot.dataAddress, slot.dataPort);
    // The next data connection is made to this endpoint, not accepted.
    state.passiveListener.close();
    return true;
}

DataConnection::DataConnection(int slotIndex)
    : slotIndex_(slotIndex), watch_{session_state(slotIndex).control.get()}
{
}

void DataConnection::count_open()
{
    counted_ = true;
    metrics_data_connection_opened();
}

void DataConnection::close()
{
    if (counted_) {
        metrics_data_connection_closed();
        counted_ = false;
    }
    if (!socket_.valid())
        return;
    transport_->finish(data_stall_ms());
    if (registered_) {
        // Notifications stop before the descriptor number can be reused.
        (void)platform::async_select(socket_.get(), slot_at(slotIndex_).notifyWindow, 0, 0);
        registered_ = false;
    }
    slot_track_data_socket(slotIndex_, platform::NO_SOCKET);
    socket_.close();
}

namespace {

// The connection has been made or accepted: its transport's handshake, the
// encrypted one's under PROT P.
bool handshake_data(DataConnection& data, int slotIndex, platform::SocketHandle fd,
                    platform::ConnectionTransport& transport, bool sendsFile)
{
    const platform::Watch control = data.hang_up_watch();
    if (session_state(slotIndex).protectData)
        return session_secure_data(slotIndex, transport, fd, sendsFile, control) == DataSecuring::Secured;
    return transport->handshake(platform::Deadline::after_seconds(sessionLimits.dataTimeout), control) ==
           platform::IoResult::Done;
}

} // namespace

bool open_data_connection(DataConnection& data, std::string_view socketErrorText, bool sendsFile)
{
    const int slotIndex = data.slotIndex_;
    SessionState& state = session_state(slotIndex);
    const bool boxes = state.profile->errorBoxes;
    reply_send(slotIndex, state.profile->replies.openingData);
    const platform::Watch control = data.hang_up_watch();
    if (passive_pending(slotIndex)) {
        if (!accept_data_connection(slotIndex, &data.socket_))
            return false;
        slot_track_data_socket(slotIndex, data.socket_.get());
        data.transport_.use_plain(data.socket_.get());
        if (!handshake_data(data, slotIndex, data.socket_.get(), data.transport_, sendsFile))
            return false;
        data.count_open();
        return true;
    }
    // Non-blocking from the start: every wait on it is bounded.
    data.socket_ = platform::socket_create_tcp_non_blocking(state.dataEndpoint.family());
    if (!data.socket_.valid()) {
        if (boxes)
            platform::error_box(platform::ERROR_CAPTION, socketErrorText);
        else
            log_connect_failure(state.dataEndpoint, "no socket");
    } else {
        slot_track_data_socket(slotIndex, data.socket_.get());
    }
    data.transport_.use_plain(data.socket_.get());
    // An unusable socket fails here too, and the command ends as for any
    // connection that cannot be made.
    const platform::ConnectResult connected =
        data.socket_.valid() ? platform::socket_connect(data.socket_.get(), state.dataEndpoint,
                                                        platform::Deadline::after_seconds(sessionLimits.dataTimeout),
                                                        control)
                             : platform::ConnectResult::Failed;
    if (connected == platform::ConnectResult::Connected) {
        if (!handshake_data(data, slotIndex, data.socket_.get(), data.transport_, sendsFile))
            return false;
        data.count_open();
        return true;
    }
    if (connected == platform::ConnectResult::Broken) {
        // Made and reset at once: the transfer breaks (426), as when the
        // reset comes a moment later.
        data.transport_->mark_broken();
        data.count_open();
        return true;
    }
    if (boxes)
        platform::error_box(platform::ERROR_CAPTION, ERROR_CONNECT);
    else if (data.socket_.valid())
        log_connect_failure(state.dataEndpoint, connect_failure_text(connected));
    return false;
}

PaceWait await_writable(int slotIndex, DataConnection& data)
{
    SessionSlot& slot = slot_at(slotIndex);
    // A socket that can take data now would have its FD_WRITE reported at
    // once on registration and end the wait at once: go ahead without the
    // round trip through the main thread, which would cost more than the
    // send itself on a fast connection.
    if (data.transport().wait_writable(platform::Deadline::after_ms(0)) == platform::WaitResult::Ready)
        return PaceWait::Writable;
    // A failed registration only means no notification comes: the wait then
    // runs to its limit and the send goes ahead, as after any timeout.
    data.registered_ = true;
    (void)platform::async_select(data.socket(), slot.notifyWindow, slot_message(slotIndex),
                                 platform::FD_WRITE | platform::FD_CONNECT);
    // Commands that arrive meanwhile do not end the wait; a hang-up does.
    switch (platform::wait_event(*slot.writeEvent, platform::Deadline::after_ms(WRITE_WAIT_MS),
                                 data.hang_up_watch())) {
    case platform::WaitResult::Ready:
    case platform::WaitResult::WatchedInput: return PaceWait::Writable;
    case platform::WaitResult::Watched: return PaceWait::Watched;
    case platform::WaitResult::TimedOut: break;
    }
    return PaceWait::Waited;
}

DataSend send_paced(int slotIndex, DataConnection& data, const char* block, std::size_t length)
{
    if (session_profile(slotIndex).pacedSends && await_writable(slotIndex, data) == PaceWait::Watched) {
        slot_at(slotIndex).writeEvent->reset();
        return DataSend::Failed;
    }
    const platform::IoResult sent = data.transport().send_all(block, length, data_stall_ms(), data.hang_up_watch());
    slot_at(slotIndex).writeEvent->reset();
    if (sent == platform::IoResult::Done)
        return DataSend::Sent;
    return sent == platform::IoResult::TimedOut ? DataSend::TimedOut : DataSend::Failed;
}

platform::FileSend send_file_paced(int slotIndex, DataConnection& data, platform::File& file, std::uint64_t offset,
                                   std::size_t length, char* copyBuffer, std::size_t* count)
{
    if (session_profile(slotIndex).pacedSends && await_writable(slotIndex, data) == PaceWait::Watched) {
        slot_at(slotIndex).writeEvent->reset();
        if (count != nullptr)
            *count = 0;
        return platform::FileSend::ConnectionFailed;
    }
    const platform::FileSend sent = data.transport().send_file(file, offset, length, data_stall_ms(), sendMethod,
                                                               copyBuffer, count, data.watch());
    slot_at(slotIndex).writeEvent->reset();
    return sent;
}

TransferControl transfer_check_control(int slotIndex, const TransferPace& pace)
{
    SessionState& state = session_state(slotIndex);
    if (!state.profile->readsDuringTransfers || state.reader == nullptr)
        return TransferControl::Continue;
    LineReader& reader = *state.reader;
    while (!reader.full() &&
           state.control->wait_readable(platform::Deadline::after_ms(0)) == platform::WaitResult::Ready) {
        std::size_t received = 0;
        const platform::IoResult result =
            state.control->receive_now(reader.receive_space(), reader.receive_capacity(), &received);
        if (result == platform::IoResult::WouldBlock)
            break;
        if (result != platform::IoResult::Done)
            return TransferControl::Abort; // the client is gone
        reader.received(received);
    }
    std::string_view line;
    while (reader.peek(&line)) {
        // A command alone on its line (spaces after it dropped), in any
        // case, does what its row of the dialect's table says.
        std::string word(line);
        while (!word.empty() && word.back() == ' ')
            word.pop_back();
        for (char& c : word)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const CommandEntry* entry = profile_find_command(*state.profile, word);
        const DuringTransfer role = entry != nullptr ? entry->duringTransfer : DuringTransfer::Waits;
        if (role == DuringTransfer::Cuts) {
            reader.skip();
            log_lines(word.c_str(), nullptr);
            state.abortRequested = true;
            return TransferControl::Abort;
        }
        if (role != DuringTransfer::Answers)
            break;
        reader.skip();
        log_lines(word.c_str(), nullptr);
        const std::string status = text_with_path(state.profile->replies.transferStatus, pace.status());
        reply_send(slotIndex, status);
        log_reply(slotIndex, status.c_str());
    }
    return TransferControl::Continue;
}

TransferControl transfer_wait_turn(int slotIndex, DataConnection& data, const TransferPace& pace)
{
    if (!pace.limited())
        return TransferControl::Continue;
    const SessionState& state = session_state(slotIndex);
    const platform::Deadline turn = pace.turn();
    for (;;) {
        switch (platform::wait_pause(turn, data.watch())) {
        case platform::WaitResult::TimedOut:
        case platform::WaitResult::Ready: return TransferControl::Continue;
        case platform::WaitResult::Watched: return TransferControl::Abort;
        case platform::WaitResult::WatchedInput: break;
        }
        if (transfer_check_control(slotIndex, pace) == TransferControl::Abort)
            return TransferControl::Abort;
        // What waits for the end of the transfer fills the reader: from then
        // on only a hang-up cuts the pause short.
        if (state.reader != nullptr && state.reader->full())
            data.watch_input(false);
    }
}

bool transfer_answer_abort(int slotIndex, char* reply)
{
    SessionState& state = session_state(slotIndex);
    if (!state.abortRequested)
        return false;
    state.abortRequested = false;
    reply_set(reply, state.profile->replies.transferAborted);
    reply_send(slotIndex, reply);
    log_reply(slotIndex, reply);
    reply_set(reply, state.profile->replies.abortDone);
    return true;
}
