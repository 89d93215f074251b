// Endpoints: conversion to and from socket addresses and numeric text.
#include "platform/endpoint.h"

#include <cstring>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace platform {

namespace {

constexpr std::uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

} // namespace

Endpoint Endpoint::ipv4(std::uint32_t networkAddress, std::uint16_t networkPort)
{
    Endpoint endpoint;
    std::memcpy(endpoint.bytes_.data(), &networkAddress, 4);
    endpoint.port_ = ntohs(networkPort);
    return endpoint;
}

Endpoint Endpoint::ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port)
{
    Endpoint endpoint;
    if (std::memcmp(bytes.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0) {
        std::memcpy(endpoint.bytes_.data(), bytes.data() + 12, 4);
    } else {
        endpoint.family_ = Family::IPv6;
        endpoint.bytes_ = bytes;
    }
    endpoint.port_ = port;
    return endpoint;
}

std::optional<Endpoint> Endpoint::from_sockaddr(const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
        return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return ipv4(v4.sin_addr.s_addr, v4.sin_port);
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        return ipv6(bytes, ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

std::optional<Endpoint> Endpoint::parse(std::string_view address, std::uint16_t port)
{
    if (std::optional<Endpoint> v4 = parse_as(Family::IPv4, address, port))
        return v4;
    return parse_as(Family::IPv6, address, port);
}

std::optional<Endpoint> Endpoint::parse_as(Family family, std::string_view address, std::uint16_t port)
{
    const std::string text(address);
    if (family == Family::IPv4) {
        in_addr v4{};
        if (::inet_pton(AF_INET, text.c_str(), &v4) != 1)
            return std::nullopt;
        return ipv4(v4.s_addr, htons(port));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6, 16);
    return ipv6(bytes, port);
}

std::uint32_t Endpoint::ipv4_address() const
{
    if (family_ != Family::IPv4)
        return 0;
    std::uint32_t address = 0;
    std::memcpy(&address, bytes_.data(), 4);
    return address;
}

Endpoint Endpoint::with_port(std::uint16_t port) const
{
    Endpoint endpoint = *this;
    endpoint.port_ = port;
    return endpoint;
}

Endpoint Endpoint::network(int prefixBits) const
{
    Endpoint endpoint;
    endpoint.family_ = family_;
    const int length = family_ == Family::IPv4 ? 4 : 16;
    for (int i = 0; i < length; ++i) {
        const int bits = prefixBits - 8 * i;
        const unsigned maskBits = bits >= 8 ? 0xffu : bits <= 0 ? 0u : (0xffu << (8 - bits)) & 0xffu;
        const auto mask = static_cast<std::uint8_t>(maskBits);
        endpoint.bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(i)] & mask);
    }
    return endpoint;
}

bool Endpoint::is_unspecified() const
{
    const std::size_t length = family_ == Family::IPv4 ? 4 : 16;
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes_[i] != 0)
            return false;
    }
    return true;
}

bool Endpoint::same_host(const Endpoint& other) const
{
    if (family_ != other.family_)
        return false;
    return std::memcmp(bytes_.data(), other.bytes_.data(), family_ == Family::IPv4 ? 4 : 16) == 0;
}

std::string Endpoint::address_text() const
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family_ == Family::IPv4 ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
    return text;
}

socklen_t Endpoint::to_sockaddr(sockaddr_storage* out) const
{
    std::memset(out, 0, sizeof *out);
    if (family_ == Family::IPv4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, bytes_.data(), 4);
        v4.sin_port = htons(port_);
        std::memcpy(out, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, bytes_.data(), 16);
    v6.sin6_port = htons(port_);
    std::memcpy(out, &v6, sizeof v6);
    return sizeof v6;
}

} // namespace platform
