// What the settings file gives the sessions: the accounts, the limits every
// session runs under, how passive data connections are set up, and the
// PROXY protocol's proxies. The settings loader fills these
// (src/app/settings.cpp); the server keeps one of each for the life of the
// process (slots.h).
#pragma once

#include "session/address_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One account of the account list: a user name, an Argon2id hash string,
// and where the account may go and what it may do there.
struct Account {
    std::string name;
    std::string passwordHash;
    // The account's own root directory; empty for the server's root.
    std::string root;
    // True when every command that would change the tree is refused.
    bool readOnly = false;
    // What the account's root may hold (quota.h): the sizes of its regular
    // files and its entries; 0 for no quota of that kind.
    std::uint64_t quotaBytes = 0;
    std::uint64_t quotaFiles = 0;
    // The account's own bandwidth limits, bytes per second (0: none), in
    // place of the server's (RateLimits) where set.
    std::optional<std::uint64_t> maxDownloadRate;
    std::optional<std::uint64_t> maxUploadRate;
};

// Bandwidth limits, each per session and in bytes per second; 0 for none.
// An account's own limit for a direction takes the place of the server's.
struct RateLimits {
    // RETR: what a download sends.
    std::uint64_t download = 0;
    // STOR and APPE: what an upload receives.
    std::uint64_t upload = 0;
};

// The limits every session runs under, in seconds; 0 turns a limit off.
struct SessionLimits {
    // From the connect to a successful PASS; commands do not reset it.
    int loginTimeout = 60;
    // Logged in, from the end of the last command.
    int idleTimeout = 300;
    // The longest a data connection, or a reply the client does not read,
    // may go without moving a byte; also bounds the connect.
    int dataTimeout = 60;
    // The pause before the answer to a failed PASS.
    int loginFailureDelay = 1;
    // Failed PASS commands in one connection before it is closed.
    int maxLoginFailures = 3;
    // Failed PASS commands from one client address (an IPv4 address, an
    // IPv6 /64), over all its connections, each within loginBanSeconds of
    // the one before, before the address is banned.
    int maxLoginFailuresPerAddress = 10;
    // How long a ban lasts: the address's connections are refused at accept.
    int loginBanSeconds = 600;
};

// Passive data connections: the ports a passive listener may take and the
// address PASV announces.
struct PassiveSettings {
    // Host order; both 0 for no range (see DEFAULT_PASSIVE_FIRST).
    std::uint16_t portMin = 0;
    std::uint16_t portMax = 0;
    // The IPv4 address announced in 227, network order (for a server behind
    // NAT); 0 for the address the client reached (the control connection's
    // local address, or the one a PROXY header names).
    std::uint32_t address = 0;
    // Added to the port announced in 227 and 229, for a balancer that maps
    // a public range of ports onto each instance's own passive_ports.
    int portOffset = 0;
};

// The PROXY protocol (proxy_protocol): every control connection comes from
// one of the trusted proxies and begins with a header naming the client; a
// connection to a passive port from a trusted proxy begins with one too.
struct ProxySettings {
    bool enabled = false;
    std::vector<AddressRule> trusted;
};

// TLS (FTPS), in the standard dialect only: whether clients may or must
// secure their connections, with which certificate and key, and whether a
// data connection must resume its control connection's TLS session.
enum class TlsMode : std::uint8_t {
    Off,      // no TLS: AUTH is refused
    Optional, // a client may secure its connections (AUTH TLS, PROT P)
    Required, // a client must: no login and no transfer in clear
};
struct TlsSettings {
    TlsMode mode = TlsMode::Off;
    // The certificate chain and the key, PEM files (absolute paths).
    std::string certificate;
    std::string key;
    // A second port on the listen addresses where TLS starts at the
    // connect (implicit FTPS), host order; 0 for none.
    std::uint16_t implicitPort = 0;
    // A data connection under PROT P must resume the TLS session of its
    // control connection, or it is refused before any byte moves.
    bool requireSessionReuse = true;
};
