// Fuzzes PORT: cmd_port on a slot with a client address, with the argument
// from the input.
//
// Input: one byte choosing the slot (0 to 4) and the client's address (four IPv4
// loopback addresses and ::1), then the argument up to the first NUL byte
// (nothing after the first byte: no argument at all).
//
// Invariants:
//   - the reply is "200 \"port\" command successful." or "501 Port
//     required." (each with its LF CR);
//   - when accepted, dataAddress is the client's address, the port is not
//     below 1024 nor the server's own listening port, the session's data
//     endpoint is that address and port, and the argument had at least five
//     commas;
//   - an IPv6 client, which has no address PORT can name, is always refused;
//   - when refused, the slot's data endpoint is as it was.
#include "fuzz_argument.h"
#include "fuzz_check.h"

#include "platform/endpoint.h"
#include "session/commands.h"
#include "session/data_port.h"
#include "session/profile.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>

namespace {

// Addresses a client can connect from (network order), loopback ones; the
// last choice is an IPv6 client.
const std::array<std::uint32_t, 4> CLIENT_ADDRESSES = {htonl(0x7F000001), htonl(0x7F000002), htonl(0x7F010203),
                                                       htonl(0x7FFFFFFE)};
constexpr std::size_t CLIENT_CHOICES = CLIENT_ADDRESSES.size() + 1;
const platform::Endpoint IPV6_CLIENT = *platform::Endpoint::parse("::1", 40000);

// The slots tried: those of a server with the default max_clients.
constexpr int SLOTS_TRIED = DEFAULT_MAX_CLIENTS;
// The server's own listener, which PORT must never name.
constexpr std::uint16_t LISTENING_PORT = 2121;

char argumentBuffer[RECEIVE_BUFFER_SIZE];
char reply[REPLY_BUFFER_SIZE];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > RECEIVE_MAX)
        return 0;
    const int slotIndex = data[0] % SLOTS_TRIED;
    SessionSlot& slot = slot_at(slotIndex);
    SessionState& state = session_state(slotIndex);
    state.profile = &classic_profile();
    listeningPort = LISTENING_PORT;
    const std::size_t choice = (data[0] / SLOTS_TRIED) % CLIENT_CHOICES;
    const bool ipv6Client = choice == CLIENT_ADDRESSES.size();
    // An IPv6 client's slot keeps no IPv4 address.
    slot.clientAddress = ipv6Client ? 0 : CLIENT_ADDRESSES[choice];
    state.clientEndpoint = ipv6Client ? IPV6_CLIENT : platform::Endpoint::ipv4(slot.clientAddress, 0);
    // An endpoint no PORT can produce for this client, to see it kept.
    const std::uint32_t earlierAddress = ~slot.clientAddress;
    const std::uint16_t earlierPort = 0xBEEF;
    slot.dataAddress = earlierAddress;
    slot.dataPort = earlierPort;
    const platform::Endpoint earlierEndpoint = platform::Endpoint::ipv4(earlierAddress, earlierPort);
    state.dataEndpoint = earlierEndpoint;

    const auto [argument, text] = fuzz_argument(data, size, argumentBuffer);
    std::memset(reply, 0x55, sizeof reply);
    cmd_port(slotIndex, argument, reply);

    const std::size_t length = ::strnlen(reply, sizeof reply);
    FUZZ_CHECK(length < sizeof reply, "reply not terminated");
    const std::string_view answer(reply, length);
    FUZZ_CHECK(answer == REPLY_PORT_OK || answer == REPLY_PORT_REQUIRED, "reply is not one of PORT's two");
    if (answer == REPLY_PORT_OK) {
        FUZZ_CHECK(!ipv6Client, "accepted PORT from an IPv6 client");
        FUZZ_CHECK(slot.dataAddress == slot.clientAddress, "accepted an address other than the client's");
        const std::uint16_t port = ntohs(slot.dataPort);
        FUZZ_CHECK(port >= LOWEST_DATA_PORT && port != LISTENING_PORT, "accepted a port it must not connect to");
        FUZZ_CHECK(state.dataEndpoint == platform::Endpoint::ipv4(slot.dataAddress, slot.dataPort),
                   "the session's data endpoint is not the accepted one");
        FUZZ_CHECK(std::count(text.begin(), text.end(), ',') >= 5, "accepted fewer than six fields");
    } else {
        FUZZ_CHECK(slot.dataAddress == earlierAddress && slot.dataPort == earlierPort &&
                       state.dataEndpoint == earlierEndpoint,
                   "a refused PORT changed the data endpoint");
    }
    return 0;
}
