// The ports a data connection may be made to: the rule that PORT (classic
// and standard) and EPRT share. Defined beside PORT, in data_connection.cpp.
#pragma once

#include <cstdint>

// The lowest port PORT may name: below it live the host's own services.
inline constexpr int LOWEST_DATA_PORT = 1024;

// A data port the server will connect to (host order): not one of the
// host's own services below 1024, and not the server's own listening port.
[[nodiscard]] bool data_port_allowed(std::uint16_t port);
