// Byte order of the numbers that travel as they do on the wire (a port in
// network order, as the slot records keep it), without the socket headers.
#pragma once

#include <bit>
#include <cstdint>

namespace platform {

// A 16-bit number from host order to network order (big-endian), and back:
// the same swap either way.
[[nodiscard]] constexpr std::uint16_t network_order_16(std::uint16_t value)
{
    if constexpr (std::endian::native == std::endian::big)
        return value;
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

} // namespace platform
