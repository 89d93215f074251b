// PORT, the opening of a data connection and the paced send.
#include "session/data_connection.h"

#include "platform/notify.h"
#include "platform/ui.h"
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/slots.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstring>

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

} // namespace

void cmd_port(int slotIndex, char* argument, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    if (argument_missing(argument)) {
        reply_set(reply, REPLY_PORT_REQUIRED);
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
        reply_set(reply, REPLY_PORT_REQUIRED);
        return;
    }
    commas[0][0] = commas[1][0] = commas[2][0] = '.';
    commas[3][0] = commas[4][0] = '\0';
    const std::uint32_t address = platform::address_from_dotted(argument);
    const std::int64_t p1 = leading_integer(commas[3] + 1);
    const std::int64_t p2 = leading_integer(commas[4] + 1);
    // Kept to 16 bits; the modular conversion is defined for any sign.
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint64_t>(p1 * 256 + p2) & 0xFFFFu);
    if (address != slot.clientAddress) {
        reply_set(reply, REPLY_PORT_REQUIRED);
        return;
    }
    slot.dataAddress = address;
    slot.dataPort = htons(port);
    reply_set(reply, REPLY_PORT_OK);
}

void DataConnection::close()
{
    if (!socket_.valid())
        return;
    if (registered_) {
        // Notifications stop before the descriptor number can be reused.
        (void)platform::async_select(socket_.get(), slot_at(slotIndex_).notifyWindow, 0, 0);
        registered_ = false;
    }
    slot_track_data_socket(slotIndex_, platform::NO_SOCKET);
    socket_.close();
}

bool open_data_connection(DataConnection& data, std::string_view socketErrorText)
{
    const int slotIndex = data.slotIndex_;
    SessionSlot& slot = slot_at(slotIndex);
    reply_send(slotIndex, REPLY_OPENING_DATA);
    data.socket_ = platform::socket_create_tcp();
    if (!data.socket_.valid())
        platform::error_box(platform::ERROR_CAPTION, socketErrorText);
    else
        slot_track_data_socket(slotIndex, data.socket_.get());
    // An unusable socket fails here too, and the command ends as for any
    // connection that cannot be made.
    if (!data.socket_.valid() || !platform::socket_connect(data.socket_.get(), slot.dataAddress, slot.dataPort)) {
        platform::error_box(platform::ERROR_CAPTION, ERROR_CONNECT);
        return false;
    }
    return true;
}

void await_writable(int slotIndex, DataConnection& data)
{
    SessionSlot& slot = slot_at(slotIndex);
    // A socket that can take data now would have its FD_WRITE reported at
    // once on registration and end the wait at once: go ahead without the
    // round trip through the main thread, which would cost more than the
    // send itself on a fast connection.
    if (platform::socket_wait_writable(data.socket(), 0))
        return;
    // A failed registration only means no notification comes: the wait then
    // runs to its limit and the send goes ahead, as after any timeout.
    data.registered_ = true;
    (void)platform::async_select(data.socket(), slot.notifyWindow, slot_message(slotIndex),
                                 platform::FD_WRITE | platform::FD_CONNECT);
    (void)slot.writeEvent->wait_for(WRITE_WAIT_MS);
}

DataSend send_paced(int slotIndex, DataConnection& data, const char* block, std::size_t length)
{
    await_writable(slotIndex, data);
    const platform::SendResult sent = platform::socket_send_all(data.socket(), block, length);
    slot_at(slotIndex).writeEvent->reset();
    return sent == platform::SendResult::Sent ? DataSend::Sent : DataSend::Failed;
}

platform::FileSend send_file_paced(int slotIndex, DataConnection& data, platform::File& file, std::uint64_t offset,
                                   std::size_t length)
{
    await_writable(slotIndex, data);
    const platform::FileSend sent = file.send_to(data.socket(), offset, length);
    slot_at(slotIndex).writeEvent->reset();
    return sent;
}
