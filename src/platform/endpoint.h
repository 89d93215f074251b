// Endpoint: an IP address and a TCP port, IPv4 or IPv6, as a value. An IPv6
// address that maps an IPv4 one (::ffff:a.b.c.d) is kept and compared as
// that IPv4 address, so a client seen through a dual-stack socket is the
// same host as the one it names in PORT.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#ifdef _WIN32
// Winsock's socket addresses (ws2tcpip.h), named here only by pointer and
// filled only by the layer's Windows side.
struct sockaddr;
struct sockaddr_storage;
using socklen_t = int;
#else
#include <sys/socket.h>
#endif

namespace platform {

class Endpoint {
public:
    enum class Family { IPv4, IPv6 };

    // 0.0.0.0 port 0: connects nowhere.
    Endpoint() = default;
    // From an IPv4 address and a port, both in network order.
    [[nodiscard]] static Endpoint ipv4(std::uint32_t networkAddress, std::uint16_t networkPort);
    // From the 16 bytes of an IPv6 address and a port in host order.
    [[nodiscard]] static Endpoint ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
    // From a socket address; nothing for a family other than IPv4 and IPv6.
    [[nodiscard]] static std::optional<Endpoint> from_sockaddr(const sockaddr* address, socklen_t length);
    // From the numeric text of an address ("127.0.0.1", "::1") and a port in host order.
    [[nodiscard]] static std::optional<Endpoint> parse(std::string_view address, std::uint16_t port);
    // The same for the text of one family only: dotted IPv4 for IPv4, IPv6
    // text for IPv6 (which may map an IPv4 address, and is then that IPv4
    // endpoint, as everywhere).
    [[nodiscard]] static std::optional<Endpoint> parse_as(Family family, std::string_view address,
                                                          std::uint16_t port);

    [[nodiscard]] Family family() const { return family_; }
    // Host order.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The same address with another port (host order).
    [[nodiscard]] Endpoint with_port(std::uint16_t port) const;
    // True for 0.0.0.0 and "::", which stand for every local address.
    [[nodiscard]] bool is_unspecified() const;
    // The IPv4 address in network order; 0 for an IPv6 endpoint.
    [[nodiscard]] std::uint32_t ipv4_address() const;
    // The network the address belongs to: its first prefixBits bits (of 32
    // for IPv4, of 128 for IPv6), the other bits and the port zero.
    [[nodiscard]] Endpoint network(int prefixBits) const;
    // True when both name the same host (the port is not compared).
    [[nodiscard]] bool same_host(const Endpoint& other) const;
    [[nodiscard]] bool operator==(const Endpoint& other) const { return same_host(other) && port_ == other.port_; }
    // The address's bytes in network order: IPv4 in the first four, the
    // rest zero; IPv6 in all sixteen.
    [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    // The numeric text of the address, without the port.
    [[nodiscard]] std::string address_text() const;
    // Fills a socket address for connect or bind; its length.
    socklen_t to_sockaddr(sockaddr_storage* out) const;

private:
    Family family_ = Family::IPv4;
    // IPv4: the first four bytes, network order. IPv6: all sixteen.
    std::array<std::uint8_t, 16> bytes_{};
    std::uint16_t port_ = 0;
};

} // namespace platform
