// The endpoints a data connection may be made to: the rules that PORT
// (classic and standard) and EPRT share. Defined beside PORT, in data_connection.cpp.
#pragma once

#include <cstdint>

// The lowest port PORT may name: below it live the host's own services.
inline constexpr int LOWEST_DATA_PORT = 1024;

// A data port the server will connect to (host order): not one of the
// host's own services below 1024, and not the server's own listening port.
[[nodiscard]] bool data_port_allowed(std::uint16_t port);

// PORT's endpoint, address and port (network and host order), taken as the
// session's next data connection when it is the client's own address and an
// allowed port; false, and the endpoint left as it was, when not. With
// unspecifiedIsClient (the standard dialect) the address 0.0.0.0, which
// names no host of its own, stands for the client's; the bounce check
// applies to the address it stands for.
[[nodiscard]] bool port_take_endpoint(int slotIndex, std::uint32_t address, std::uint16_t port,
                                      bool unspecifiedIsClient);
