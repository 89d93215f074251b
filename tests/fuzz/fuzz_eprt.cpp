// Fuzzes EPRT: cmd_eprt on a slot of the standard dialect with a client
// address, with the argument from the input.
//
// Input: one byte choosing the slot (0 to 4), the client (four IPv4 loopback
// addresses, ::1, or 2001:db8::7) and whether EPSV ALL is in force, then the
// argument up to the first NUL byte (nothing after the first byte: no
// argument at all). The server's listening port is 2121.
//
// The model reads "<d><proto><d><address><d><port><d>" itself: d a printable
// byte other than a space, the three fields between the first four d, only
// spaces after the fourth; proto and port decimal numbers of one to five
// digits, the port at most 65535; the address one inet_pton takes for the
// family the protocol names (1 IPv4, 2 IPv6). Invariants:
//   - after EPSV ALL the answer is always its 503, and nothing changes;
//   - the reply is the model's: 522 for a well-formed protocol number other
//     than 1 and 2, 200 for a well-formed argument whose address is the
//     client's own (an IPv4-mapped IPv6 address standing for the IPv4 one,
//     and the unspecified address of the client's family for the client's)
//     and whose port is neither below 1024 nor the listening port, 501 for
//     anything else;
//   - when accepted: the session's data endpoint is that address and port,
//     the slot's IPv4 fields follow it, and no passive listener waits;
//   - when refused: the data endpoint and the slot's fields are as they were.
#include "fuzz_argument.h"
#include "fuzz_check.h"

#include "platform/endpoint.h"
#include "session/commands.h"
#include "session/line_reader.h"
#include "session/profile.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/standard_replies.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>

namespace {

const std::array<std::uint32_t, 4> CLIENT_ADDRESSES = {htonl(0x7F000001), htonl(0x7F000002), htonl(0x7F010203),
                                                       htonl(0x7FFFFFFE)};
const std::array<const char*, 2> IPV6_CLIENTS = {"::1", "2001:db8::7"};
constexpr std::size_t CLIENT_CHOICES = CLIENT_ADDRESSES.size() + IPV6_CLIENTS.size();
constexpr int SLOTS_TRIED = DEFAULT_MAX_CLIENTS;
constexpr std::uint16_t LISTENING_PORT = 2121;

char argumentBuffer[RECEIVE_BUFFER_SIZE];
char reply[REPLY_BUFFER_SIZE];

std::optional<unsigned> model_number(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// What the model makes of an argument: the reply, and for a 200 the address
// (16 bytes, an IPv4 one as IPv4-mapped) and port it names.
struct ModelAnswer {
    std::string_view reply;
    std::array<std::uint8_t, 16> address{};
    unsigned port = 0;
};

std::array<std::uint8_t, 16> mapped(std::uint32_t networkAddress)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &networkAddress, 4);
    return bytes;
}

// True for an IPv4 address in its IPv4-mapped form.
bool is_mapped(const std::array<std::uint8_t, 16>& address)
{
    for (std::size_t i = 0; i < 10; ++i) {
        if (address[i] != 0)
            return false;
    }
    return address[10] == 0xff && address[11] == 0xff;
}

ModelAnswer model(std::string_view text, const std::array<std::uint8_t, 16>& client)
{
    ModelAnswer answer{STD_EPRT_BAD};
    if (text.size() < 2 || text[0] < 33 || text[0] > 126)
        return answer;
    const char d = text[0];
    std::string_view fields[3];
    std::size_t at = 1;
    for (std::string_view& field : fields) {
        const std::size_t end = text.find(d, at);
        if (end == std::string_view::npos)
            return answer;
        field = text.substr(at, end - at);
        at = end + 1;
    }
    for (; at < text.size(); ++at) {
        if (text[at] != ' ')
            return answer;
    }
    const std::optional<unsigned> protocol = model_number(fields[0]);
    if (!protocol)
        return answer;
    if (*protocol != 1 && *protocol != 2) {
        answer.reply = STD_PROTOCOL_NOT_SUPPORTED;
        return answer;
    }
    const std::optional<unsigned> port = model_number(fields[2]);
    if (!port || *port > 65535)
        return answer;
    const std::string address(fields[1]);
    if (address.size() != std::strlen(address.c_str()))
        return answer;
    if (*protocol == 1) {
        in_addr v4{};
        if (::inet_pton(AF_INET, address.c_str(), &v4) != 1)
            return answer;
        answer.address = mapped(v4.s_addr);
    } else {
        in6_addr v6{};
        if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
            return answer;
        std::memcpy(answer.address.data(), &v6, 16);
    }
    // The unspecified address of the client's own family names no host of
    // its own and stands for the client's.
    const bool clientIpv4 = is_mapped(client);
    const bool unspecified = *protocol == 1 ? answer.address == mapped(0)
                                            : answer.address == std::array<std::uint8_t, 16>{};
    if (unspecified && clientIpv4 == (*protocol == 1))
        answer.address = client;
    if (answer.address != client || *port < 1024 || *port == LISTENING_PORT)
        return answer;
    answer.reply = STD_EPRT_OK;
    answer.port = *port;
    return answer;
}

// An endpoint's address as 16 bytes, an IPv4 one as IPv4-mapped.
std::array<std::uint8_t, 16> bytes_of(const platform::Endpoint& endpoint)
{
    if (endpoint.family() == platform::Endpoint::Family::IPv4)
        return mapped(endpoint.ipv4_address());
    in6_addr v6{};
    FUZZ_CHECK(::inet_pton(AF_INET6, endpoint.address_text().c_str(), &v6) == 1, "an endpoint without an address");
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > STREAM_LINE_MAX)
        return 0;
    const int slotIndex = data[0] % SLOTS_TRIED;
    const std::size_t choice = (data[0] / SLOTS_TRIED) % CLIENT_CHOICES;
    const bool epsvAll = (data[0] / SLOTS_TRIED / CLIENT_CHOICES) % 8 == 7;
    SessionSlot& slot = slot_at(slotIndex);
    SessionState& state = session_state(slotIndex);
    state.profile = &standard_profile();
    state.epsvAll = epsvAll;
    listeningPort = LISTENING_PORT;
    if (choice < CLIENT_ADDRESSES.size()) {
        slot.clientAddress = CLIENT_ADDRESSES[choice];
        state.clientEndpoint = platform::Endpoint::ipv4(slot.clientAddress, htons(40000));
    } else {
        slot.clientAddress = 0;
        state.clientEndpoint = *platform::Endpoint::parse(IPV6_CLIENTS[choice - CLIENT_ADDRESSES.size()], 40000);
    }
    const std::array<std::uint8_t, 16> client = bytes_of(state.clientEndpoint);
    // An endpoint no EPRT of this client can produce, to see it kept.
    const platform::Endpoint earlier = *platform::Endpoint::parse("192.0.2.1", 0xBEEF);
    state.dataEndpoint = earlier;
    slot.dataAddress = earlier.ipv4_address();
    slot.dataPort = htons(earlier.port());

    const auto [argument, text] = fuzz_argument(data, size, argumentBuffer);
    std::memset(reply, 0x55, 256);
    cmd_eprt(slotIndex, argument, reply);
    const std::size_t length = ::strnlen(reply, sizeof reply);
    FUZZ_CHECK(length < sizeof reply, "reply not terminated");
    const std::string_view answer(reply, length);

    const ModelAnswer expected = epsvAll ? ModelAnswer{STD_ONLY_EPSV} : model(text, client);
    FUZZ_CHECK(answer == expected.reply, "the reply is not the model's");
    if (answer == STD_EPRT_OK) {
        FUZZ_CHECK(bytes_of(state.dataEndpoint) == expected.address && bytes_of(state.dataEndpoint) == client,
                   "accepted an address other than the client's");
        FUZZ_CHECK(state.dataEndpoint.port() == expected.port, "accepted another port than the one named");
        FUZZ_CHECK(state.dataEndpoint.port() >= 1024 && state.dataEndpoint.port() != LISTENING_PORT,
                   "accepted a port it must not connect to");
        FUZZ_CHECK(slot.dataAddress == state.dataEndpoint.ipv4_address() &&
                       slot.dataPort == htons(state.dataEndpoint.port()),
                   "the slot's fields do not follow the endpoint");
        FUZZ_CHECK(!state.passiveListener.valid(), "a passive listener still waits");
    } else {
        FUZZ_CHECK(state.dataEndpoint == earlier && slot.dataAddress == earlier.ipv4_address() &&
                       slot.dataPort == htons(earlier.port()),
                   "a refused EPRT changed the data endpoint");
    }
    return 0;
}
