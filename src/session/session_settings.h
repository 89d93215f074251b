// What the settings file gives the sessions: the accounts, the limits every
// session runs under, and how passive data connections are set up. The
// settings loader fills these (src/app/settings.cpp); the server keeps one
// of each for the life of the process (slots.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One account of the account list: a user name, an Argon2id hash string,
// and where the account may go and what it may do there.
struct Account {
    std::string name;
    std::string passwordHash;
    // The account's own root directory; empty for the server's root.
    std::string root;
    // True when every command that would change the tree is refused.
    bool readOnly = false;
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
    // NAT); 0 for the control connection's local address.
    std::uint32_t address = 0;
};
