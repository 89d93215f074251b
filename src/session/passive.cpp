// PASV, EPSV (and EPSV ALL), EPRT and the standard dialect's PORT: how a
// client of the standard dialect sets up its next data connection, and the
// passive listener that PASV and EPSV leave in the session's side table.
#include "session/passive.h"

#include "log/log.h"
#include "platform/byte_order.h"
#include "session/commands.h"
#include "session/data_port.h"
#include "session/paths.h"
#include "session/proxy_header.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/standard_replies.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Where the next search of the passive range starts, shared by every
// session: a port that was just used (and may have connections lingering)
// is the last to be tried again.
std::atomic<unsigned> nextPassiveOffset{0};

// A passive listener on address and port (0: the kernel picks), or an
// invalid socket; *noSocket is set when not even a socket could be made (a
// lack of descriptors: no other port is worth trying then).
platform::Socket listen_passive_on(const platform::Endpoint& address, std::uint16_t port, bool* noSocket)
{
    platform::Socket listener = platform::socket_create_tcp_non_blocking(address.family());
    if (!listener.valid()) {
        *noSocket = true;
        return listener;
    }
    // Connections of an earlier transfer on this port may linger.
    (void)platform::socket_set_reuse_address(listener.get());
    if (address.family() == platform::Endpoint::Family::IPv6)
        (void)platform::socket_set_v6_only(listener.get(), true);
    if (platform::socket_bind(listener.get(), address.with_port(port)) &&
        platform::socket_listen(listener.get(), PASSIVE_BACKLOG))
        return listener;
    return platform::Socket();
}

// Opens a listener on address with a port from passive_ports; without a
// range, with a port from the default range (DEFAULT_PASSIVE_FIRST ...) or
// else any free port. The listener, or an invalid socket when no port could
// be taken.
platform::Socket listen_passive(const platform::Endpoint& address)
{
    const PassiveSettings& passive = passiveSettings;
    const bool ranged = passive.portMin != 0;
    const std::uint16_t first = ranged ? passive.portMin : DEFAULT_PASSIVE_FIRST;
    const std::uint16_t last = ranged ? passive.portMax : DEFAULT_PASSIVE_LAST;
    const unsigned count = static_cast<unsigned>(last - first) + 1u;
    const unsigned start = nextPassiveOffset.fetch_add(1) % count;
    const unsigned tries = ranged ? count : DEFAULT_PASSIVE_TRIES;
    bool noSocket = false;
    for (unsigned tried = 0; tried < tries; ++tried) {
        const auto port = static_cast<std::uint16_t>(first + (start + tried) % count);
        platform::Socket listener = listen_passive_on(address, port, &noSocket);
        if (listener.valid() || noSocket)
            return listener;
    }
    return ranged ? platform::Socket() : listen_passive_on(address, 0, &noSocket);
}

// True when the session may set up a data connection other than with EPSV;
// otherwise the refusal is in reply.
bool allowed_after_epsv_all(int slotIndex, char* reply)
{
    if (!session_state(slotIndex).epsvAll)
        return true;
    reply_set(reply, STD_ONLY_EPSV);
    return false;
}

// The next data connection is accepted on a new passive listener: the old
// one and any active endpoint are dropped. The listener's port, or nothing
// when none could be opened (the refusal is then in reply).
std::optional<std::uint16_t> open_passive(int slotIndex, const platform::Endpoint& local, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    SessionState& state = session_state(slotIndex);
    state.passiveListener.close();
    state.dataEndpoint = platform::Endpoint();
    slot.dataAddress = 0;
    slot.dataPort = 0;
    state.passiveListener = listen_passive(local);
    if (!state.passiveListener.valid()) {
        reply_set(reply, STD_NO_PASSIVE_PORT);
        return std::nullopt;
    }
    state.passivePort = platform::socket_local_port(state.passiveListener.get());
    return state.passivePort;
}

// The local end of the session's control connection (an IPv4-mapped address
// as IPv4).
std::optional<platform::Endpoint> control_local_endpoint(int slotIndex)
{
    return platform::socket_local_endpoint(session_state(slotIndex).control->socket());
}

// The port 227 and 229 name for a passive listener's port: behind a
// balancer that maps a public range onto this instance's passive_ports,
// the public one (the settings keep the sum within 1024 to 65535).
unsigned announced_port(std::uint16_t port)
{
    return static_cast<unsigned>(static_cast<int>(port) + passiveSettings.portOffset);
}

// A decimal number of at most five digits, the whole text.
std::optional<unsigned> small_number(std::string_view text)
{
    unsigned value = 0;
    if (text.empty() || text.size() > 5 ||
        std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

bool passive_pending(int slotIndex)
{
    return session_state(slotIndex).passiveListener.valid();
}

PassiveAccept passive_accept(int slotIndex, platform::Deadline deadline, platform::Socket* data)
{
    SessionState& state = session_state(slotIndex);
    // Used once: closed when this returns.
    const platform::Socket listener = std::move(state.passiveListener);
    // Strangers' connections do not put the deadline off; the control
    // connection's hang-up ends the wait.
    const platform::Watch control{state.control.get()};
    const unsigned port = state.passivePort;
    for (;;) {
        switch (platform::wait_socket(listener.get(), platform::Direction::Read, deadline, control)) {
        case platform::WaitResult::TimedOut: return PassiveAccept::TimedOut;
        case platform::WaitResult::Watched:
        case platform::WaitResult::WatchedInput: return PassiveAccept::Watched;
        case platform::WaitResult::Ready: break;
        }
        platform::Endpoint peer;
        platform::Socket accepted = platform::socket_accept(listener.get(), &peer, true);
        if (!accepted.valid()) {
            if (platform::socket_accept_transient())
                continue;
            return PassiveAccept::Failed;
        }
        // Through a balancer the connection is the balancer's, and its
        // PROXY header names whose it is.
        if (proxySettings.enabled && address_in(proxySettings.trusted, peer)) {
            ProxyHeader header;
            const char* problem = nullptr;
            if (proxy_header_read(accepted.get(), deadline, control, &header, &problem) != ProxyReceive::Done) {
                char line[LOG_LINE_MAX];
                std::snprintf(line, sizeof line, LOG_DATA_PROXY_REFUSED, peer.address_text().c_str(), port, problem);
                log_line(line);
                // Refused and not counted, as a stranger's connection is.
                if (deadline.passed())
                    return PassiveAccept::TimedOut;
                if (state.control->peer_closed())
                    return PassiveAccept::Watched;
                continue;
            }
            if (!header.local)
                peer = header.source;
        }
        if (!peer.same_host(state.clientEndpoint)) {
            // Someone else's connection (RFC 2577): closed here, and the
            // wait for the client's own goes on.
            accepted.close();
            char line[LOG_LINE_MAX];
            std::snprintf(line, sizeof line, LOG_DATA_FOREIGN_REFUSED, peer.address_text().c_str(), port);
            log_line(line);
            continue;
        }
        *data = std::move(accepted);
        return PassiveAccept::Accepted;
    }
}

void cmd_pasv(int slotIndex, char* /*argument*/, char* reply)
{
    if (!allowed_after_epsv_all(slotIndex, reply))
        return;
    const std::optional<platform::Endpoint> local = control_local_endpoint(slotIndex);
    if (!local || local->family() != platform::Endpoint::Family::IPv4) {
        reply_set(reply, STD_PASSIVE_IPV4_ONLY);
        return;
    }
    const std::optional<std::uint16_t> port = open_passive(slotIndex, *local, reply);
    if (!port)
        return;
    // The announced address: the one the settings give (for a server behind
    // NAT), or the address the client reached the server on: through a
    // balancer, the balancer's that its PROXY header names.
    const SessionState& state = session_state(slotIndex);
    const platform::Endpoint& reached = state.proxied ? state.proxiedDestination : *local;
    if (passiveSettings.address == 0 && reached.family() != platform::Endpoint::Family::IPv4) {
        reply_set(reply, STD_PASSIVE_IPV4_ONLY);
        return;
    }
    const std::uint32_t address = passiveSettings.address != 0 ? passiveSettings.address : reached.ipv4_address();
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    char fields[32];
    const unsigned announced = announced_port(*port);
    std::snprintf(fields, sizeof fields, "%u,%u,%u,%u,%u,%u", bytes[0], bytes[1], bytes[2], bytes[3], announced / 256u,
                  announced % 256u);
    reply_with_path(reply, STD_PASSIVE, fields);
}

void cmd_epsv(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    std::string option = argument != nullptr ? argument : "";
    while (!option.empty() && option.back() == ' ')
        option.pop_back();
    for (char& c : option)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (option == "ALL") {
        state.epsvAll = true;
        reply_set(reply, STD_EPSV_ALL);
        return;
    }
    const std::optional<platform::Endpoint> local = control_local_endpoint(slotIndex);
    if (!local) {
        reply_set(reply, STD_NO_PASSIVE_PORT);
        return;
    }
    // A protocol number must be the control connection's own: the listener
    // is on its local address.
    const bool ipv4 = local->family() == platform::Endpoint::Family::IPv4;
    if (!option.empty() && option != (ipv4 ? "1" : "2")) {
        reply_set(reply, ipv4 ? STD_EPSV_IPV4_ONLY : STD_EPSV_IPV6_ONLY);
        return;
    }
    const std::optional<std::uint16_t> port = open_passive(slotIndex, *local, reply);
    if (!port)
        return;
    reply_with_path(reply, STD_EXTENDED_PASSIVE, std::to_string(announced_port(*port)));
}

void cmd_eprt(int slotIndex, char* argument, char* reply)
{
    if (!allowed_after_epsv_all(slotIndex, reply))
        return;
    // |proto|address|port| with any printable delimiter in place of "|".
    const std::string_view text = argument != nullptr ? argument : "";
    if (text.size() < 2 || text[0] < 33 || text[0] > 126) {
        reply_set(reply, STD_EPRT_BAD);
        return;
    }
    const char delimiter = text[0];
    std::string_view fields[3];
    std::size_t from = 1;
    for (std::string_view& field : fields) {
        const std::size_t end = text.find(delimiter, from);
        if (end == std::string_view::npos) {
            reply_set(reply, STD_EPRT_BAD);
            return;
        }
        field = text.substr(from, end - from);
        from = end + 1;
    }
    // Nothing after the closing delimiter but spaces.
    if (text.find_first_not_of(' ', from) != std::string_view::npos) {
        reply_set(reply, STD_EPRT_BAD);
        return;
    }
    const std::optional<unsigned> protocol = small_number(fields[0]);
    if (!protocol) {
        reply_set(reply, STD_EPRT_BAD);
        return;
    }
    if (*protocol != 1 && *protocol != 2) {
        reply_set(reply, STD_PROTOCOL_NOT_SUPPORTED);
        return;
    }
    const std::optional<unsigned> port = small_number(fields[2]);
    // The address in the protocol's own form (an IPv6 text that maps an
    // IPv4 address stands for that IPv4 address).
    const platform::Endpoint::Family family =
        *protocol == 1 ? platform::Endpoint::Family::IPv4 : platform::Endpoint::Family::IPv6;
    std::optional<platform::Endpoint> endpoint =
        platform::Endpoint::parse_as(family, fields[1], static_cast<std::uint16_t>(port.value_or(0)));
    if (!port || *port > 65535 || !endpoint) {
        reply_set(reply, STD_EPRT_BAD);
        return;
    }
    SessionState& state = session_state(slotIndex);
    // The unspecified address (0.0.0.0, "::") names no host of its own: it
    // stands for the client's (lftp sends "|2|::|port|" in active mode over
    // IPv6, from a data socket bound to every address).
    if (endpoint && endpoint->is_unspecified() && endpoint->family() == state.clientEndpoint.family())
        endpoint = state.clientEndpoint.with_port(endpoint->port());
    // The bounce check of PORT: the client's own address only, and never a
    // port of the host's services or the server's own.
    if (!endpoint || !endpoint->same_host(state.clientEndpoint) || !data_port_allowed(endpoint->port())) {
        reply_set(reply, STD_EPRT_BAD);
        return;
    }
    SessionSlot& slot = slot_at(slotIndex);
    state.passiveListener.close();
    state.dataEndpoint = *endpoint;
    slot.dataAddress = endpoint->ipv4_address();
    slot.dataPort = platform::network_order_16(endpoint->port());
    reply_set(reply, STD_EPRT_OK);
}

void cmd_standard_port(int slotIndex, char* argument, char* reply)
{
    if (!allowed_after_epsv_all(slotIndex, reply))
        return;
    // h1,h2,h3,h4,p1,p2 (RFC 959): six decimal numbers of 0 to 255 and
    // nothing else but spaces after them. A number out of range is refused,
    // never brought into range.
    const std::string_view text = argument != nullptr ? argument : "";
    unsigned fields[6] = {};
    std::size_t from = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t end = i < 5 ? text.find(',', from) : text.find_last_not_of(' ') + 1;
        const std::optional<unsigned> value =
            end == std::string_view::npos || end < from ? std::nullopt : small_number(text.substr(from, end - from));
        if (!value || *value > 255) {
            reply_set(reply, STD_PORT_REQUIRED);
            return;
        }
        fields[i] = *value;
        from = end + 1;
    }
    const unsigned char bytes[4] = {static_cast<unsigned char>(fields[0]), static_cast<unsigned char>(fields[1]),
                                    static_cast<unsigned char>(fields[2]), static_cast<unsigned char>(fields[3])};
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    const auto port = static_cast<std::uint16_t>(fields[4] * 256u + fields[5]);
    reply_set(reply, port_take_endpoint(slotIndex, address, port, true) ? STD_PORT_OK : STD_PORT_REQUIRED);
}
