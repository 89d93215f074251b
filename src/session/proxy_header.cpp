// The PROXY protocol header: its parser and its reader.
#include "session/proxy_header.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view V1_PREFIX = "PROXY ";
constexpr std::uint8_t V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t V2_FIXED = 16;
// Version 2's commands, families and protocols.
constexpr std::uint8_t V2_LOCAL = 0x0;
constexpr std::uint8_t V2_PROXY = 0x1;
constexpr std::uint8_t V2_UNSPEC = 0x00;
constexpr std::uint8_t V2_TCP_IPV4 = 0x11;
constexpr std::uint8_t V2_TCP_IPV6 = 0x21;
constexpr std::size_t V2_IPV4_BYTES = 12;
constexpr std::size_t V2_IPV6_BYTES = 36;

// An IPv4-mapped address beside a native IPv6 one: no connection has such
// ends (a dual-stack socket maps both ends of an IPv4 connection, or none).
constexpr const char* MIXED_FAMILIES = "a PROXY header with an IPv4-mapped address beside an IPv6 one";

ProxyParse malformed(const char** problem, const char* why)
{
    if (problem != nullptr)
        *problem = why;
    return ProxyParse::Malformed;
}

// A port of version 1: 0 to 65535 in decimal, without leading zeros.
bool v1_port(std::string_view text, std::uint16_t* port)
{
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// An address of version 1 in the family its protocol names: TCP4 dotted
// decimal, TCP6 an IPv6 text (which always has a colon; an IPv4-mapped one
// stands for the IPv4 address it maps).
bool v1_address(std::string_view text, bool ipv6, std::uint16_t port, platform::Endpoint* endpoint)
{
    if ((text.find(':') != std::string_view::npos) != ipv6)
        return false;
    const std::optional<platform::Endpoint> parsed = platform::Endpoint::parse(text, port);
    if (!parsed)
        return false;
    *endpoint = *parsed;
    return true;
}

ProxyParse parse_v1(const std::uint8_t* data, std::size_t size, ProxyHeader* header, const char** problem)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size < PROXY_V1_MAX ? size : PROXY_V1_MAX);
    const std::size_t lineFeed = text.find('\n');
    if (lineFeed == std::string_view::npos) {
        if (size >= PROXY_V1_MAX)
            return malformed(problem, "a PROXY header line longer than 107 bytes");
        return ProxyParse::Incomplete;
    }
    if (lineFeed < V1_PREFIX.size() || text[lineFeed - 1] != '\r')
        return malformed(problem, "a PROXY header line that does not end in CR LF");
    std::string_view rest = text.substr(V1_PREFIX.size(), lineFeed - 1 - V1_PREFIX.size());
    header->length = lineFeed + 1;
    if (rest == "UNKNOWN" || rest.substr(0, 8) == "UNKNOWN ") {
        header->local = true;
        return ProxyParse::Done;
    }
    // TCP4 or TCP6, then four fields, each after one space.
    std::string_view fields[5];
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t space = rest.find(' ');
        if ((space == std::string_view::npos) != (i == 4))
            return malformed(problem, "a PROXY header line without its six fields");
        fields[i] = rest.substr(0, space);
        rest = i == 4 ? std::string_view() : rest.substr(space + 1);
    }
    if (fields[0] != "TCP4" && fields[0] != "TCP6")
        return malformed(problem, "a PROXY header of another protocol than TCP4, TCP6 or UNKNOWN");
    const bool ipv6 = fields[0] == "TCP6";
    std::uint16_t ports[2] = {};
    if (!v1_port(fields[3], &ports[0]) || !v1_port(fields[4], &ports[1]))
        return malformed(problem, "a PROXY header with a port that is not one");
    if (!v1_address(fields[1], ipv6, ports[0], &header->source) ||
        !v1_address(fields[2], ipv6, ports[1], &header->destination))
        return malformed(problem, "a PROXY header with an address that is not one of its protocol");
    if (header->source.family() != header->destination.family())
        return malformed(problem, MIXED_FAMILIES);
    header->local = false;
    return ProxyParse::Done;
}

platform::Endpoint v2_endpoint(const std::uint8_t* address, bool ipv6, const std::uint8_t* port)
{
    if (!ipv6) {
        // Both in network order, as they travel.
        std::uint32_t networkAddress = 0;
        std::uint16_t networkPort = 0;
        std::memcpy(&networkAddress, address, 4);
        std::memcpy(&networkPort, port, 2);
        return platform::Endpoint::ipv4(networkAddress, networkPort);
    }
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), address, bytes.size());
    return platform::Endpoint::ipv6(bytes, static_cast<std::uint16_t>((port[0] << 8) | port[1]));
}

ProxyParse parse_v2(const std::uint8_t* data, std::size_t size, ProxyHeader* header, const char** problem)
{
    if (size < V2_FIXED - 3)
        return ProxyParse::Incomplete;
    const std::uint8_t version = data[12] >> 4;
    const std::uint8_t command = data[12] & 0x0F;
    if (version != 2)
        return malformed(problem, "a PROXY header of another version than 1 or 2");
    if (command != V2_LOCAL && command != V2_PROXY)
        return malformed(problem, "a PROXY header with a command other than LOCAL or PROXY");
    if (size < V2_FIXED)
        return ProxyParse::Incomplete;
    const std::uint8_t family = data[13];
    const std::size_t length = V2_FIXED + ((static_cast<std::size_t>(data[14]) << 8) | data[15]);
    if (length > PROXY_HEADER_MAX)
        return malformed(problem, "a PROXY header longer than 536 bytes");
    const bool proxied = command == V2_PROXY && family != V2_UNSPEC;
    if (proxied && family != V2_TCP_IPV4 && family != V2_TCP_IPV6)
        return malformed(problem, "a PROXY header of another protocol than TCP over IPv4 or IPv6");
    const bool ipv6 = family == V2_TCP_IPV6;
    if (proxied && length - V2_FIXED < (ipv6 ? V2_IPV6_BYTES : V2_IPV4_BYTES))
        return malformed(problem, "a PROXY header too short for its addresses");
    if (size < length)
        return ProxyParse::Incomplete;
    header->length = length;
    header->local = !proxied;
    if (proxied) {
        const std::uint8_t* addresses = data + V2_FIXED;
        const std::size_t addressBytes = ipv6 ? 16 : 4;
        const std::uint8_t* ports = addresses + 2 * addressBytes;
        header->source = v2_endpoint(addresses, ipv6, ports);
        header->destination = v2_endpoint(addresses + addressBytes, ipv6, ports + 2);
        if (header->source.family() != header->destination.family())
            return malformed(problem, MIXED_FAMILIES);
    }
    return ProxyParse::Done;
}

} // namespace

ProxyParse proxy_header_parse(const std::uint8_t* data, std::size_t size, ProxyHeader* header, const char** problem)
{
    if (size == 0)
        return ProxyParse::Incomplete;
    // Each version has a signature of its own, told apart by the first byte.
    const bool v1 = data[0] == static_cast<std::uint8_t>(V1_PREFIX[0]);
    const std::uint8_t* signature = v1 ? reinterpret_cast<const std::uint8_t*>(V1_PREFIX.data()) : V2_SIGNATURE;
    const std::size_t signatureSize = v1 ? V1_PREFIX.size() : sizeof V2_SIGNATURE;
    if (std::memcmp(data, signature, size < signatureSize ? size : signatureSize) != 0)
        return malformed(problem, "no PROXY header");
    if (size <= signatureSize)
        return ProxyParse::Incomplete;
    return v1 ? parse_v1(data, size, header, problem) : parse_v2(data, size, header, problem);
}

ProxyReceive ProxyHeaderReader::step(platform::SocketHandle fd, ProxyHeader* header)
{
    std::uint8_t* tail = bytes_.data() + size_;
    const ssize_t peeked = platform::socket_peek(fd, tail, bytes_.size() - size_);
    if (peeked < 0)
        return platform::socket_would_block() ? ProxyReceive::Pending : ProxyReceive::Closed;
    if (peeked == 0)
        return ProxyReceive::Closed;
    const std::size_t total = size_ + static_cast<std::size_t>(peeked);
    const ProxyParse parsed = proxy_header_parse(bytes_.data(), total, header, &problem_);
    if (parsed == ProxyParse::Malformed)
        return ProxyReceive::Malformed;
    // Only the header's own bytes are taken: all that has arrived while it
    // has not ended, up to its last byte once it has.
    const std::size_t take = parsed == ProxyParse::Done ? header->length - size_ : static_cast<std::size_t>(peeked);
    if (platform::socket_receive(fd, tail, take) != static_cast<ssize_t>(take))
        return ProxyReceive::Closed;
    size_ += take;
    return parsed == ProxyParse::Done ? ProxyReceive::Done : ProxyReceive::Pending;
}

ProxyReceive proxy_header_read(platform::SocketHandle fd, platform::Deadline deadline, const platform::Watch& watch,
                               ProxyHeader* header, const char** problem)
{
    ProxyHeaderReader reader;
    for (;;) {
        const ProxyReceive step = reader.step(fd, header);
        if (step != ProxyReceive::Pending) {
            *problem = step == ProxyReceive::Closed ? "closed before its PROXY header had ended" : reader.problem();
            return step;
        }
        switch (platform::wait_socket(fd, platform::Direction::Read, deadline, watch)) {
        case platform::WaitResult::Ready: break;
        case platform::WaitResult::TimedOut: *problem = "no PROXY header in time"; return ProxyReceive::Closed;
        case platform::WaitResult::Watched:
        case platform::WaitResult::WatchedInput: *problem = "the control connection closed"; return ProxyReceive::Closed;
        }
    }
}
