// The PROXY protocol header (versions 1 and 2) that a TCP load balancer
// sends first on each connection it forwards, naming the client it came from
// and the address that client reached. The parser takes the bytes that have
// arrived and says whether they hold a whole header, may still become one,
// or cannot; the reader takes a header off a connection without taking a
// byte beyond it, so what the client sends next (a command, a TLS hello,
// an upload) stays unread.
//
//   version 1: "PROXY TCP4 192.0.2.7 198.51.100.1 40000 21\r\n" (at most
//              107 bytes; "PROXY UNKNOWN ...\r\n" for a connection of the
//              balancer's own);
//   version 2: the 12-byte signature, version and command, family and
//              protocol, the length of the rest, then the addresses and
//              ports in network order and any TLVs (which are skipped).
#pragma once

#include "platform/deadline.h"
#include "platform/endpoint.h"
#include "platform/socket.h"
#include "platform/wait.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The longest header taken: the whole of version 1's 107 bytes, and room in
// version 2 for both IPv6 addresses and some TLVs. A longer one is refused.
inline constexpr std::size_t PROXY_HEADER_MAX = 536;
inline constexpr std::size_t PROXY_V1_MAX = 107;

enum class ProxyParse {
    Incomplete, // every byte so far belongs to a header that has not ended yet
    Malformed,  // no header starts so (problem says why)
    Done,       // a header of header->length bytes, at the start of the bytes
};

struct ProxyHeader {
    // Bytes of the header, from the first.
    std::size_t length = 0;
    // A connection of the balancer's own (version 2 LOCAL, an unspecified
    // family, or version 1 UNKNOWN): no client is named, and the
    // connection's own endpoints stand.
    bool local = false;
    // The client, and the address and port it connected to (not set when local).
    platform::Endpoint source;
    platform::Endpoint destination;
};

// Parses the first size bytes of data. On Done *header is filled; on
// Malformed *problem (when given) names what is wrong, for the log.
[[nodiscard]] ProxyParse proxy_header_parse(const std::uint8_t* data, std::size_t size, ProxyHeader* header,
                                            const char** problem = nullptr);

enum class ProxyReceive {
    Pending,   // more is needed; wait until the connection has bytes again
    Done,      // the header has been taken off the connection
    Malformed, // what arrived is no header (problem says why)
    Closed,    // the connection closed or failed before its header had ended
};

// Takes a header off one connection, without waiting: each step peeks at
// what has arrived, takes only bytes that belong to the header (all of them
// while it has not ended, through its last byte once it has), and keeps
// them until the header is whole.
class ProxyHeaderReader {
public:
    [[nodiscard]] ProxyReceive step(platform::SocketHandle fd, ProxyHeader* header);
    // Why the header was refused (after Malformed).
    [[nodiscard]] const char* problem() const { return problem_; }
    void clear()
    {
        size_ = 0;
        problem_ = nullptr;
    }

private:
    std::array<std::uint8_t, PROXY_HEADER_MAX> bytes_{};
    std::size_t size_ = 0;
    const char* problem_ = nullptr;
};

// Takes the header off fd (a non-blocking socket), waiting for its bytes
// until deadline and no longer than the watched connection stays. TimedOut
// is Closed with *problem saying so.
[[nodiscard]] ProxyReceive proxy_header_read(platform::SocketHandle fd, platform::Deadline deadline,
                                             const platform::Watch& watch, ProxyHeader* header,
                                             const char** problem);
