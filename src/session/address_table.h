// The address table: what the server remembers of a client address across
// its connections. For now that is its failed logins and the ban they lead
// to: an address whose failures reach max_login_failures_per_address is
// refused for login_ban_seconds, at accept (before any banner) and at any
// PASS its sessions still send. An address is an IPv4 address, or an IPv6
// address's /64 (one host's usual share of a network); an IPv4-mapped IPv6
// address is the IPv4 address it maps.
//
// The table is small and fixed (ADDRESS_TABLE_CAPACITY entries, one mutex):
// session threads count failures, the main thread asks at accept. When it is
// full a newcomer takes the entry that matters least: one whose failures have
// lapsed, else the unbanned one that failed longest ago, else the ban that
// ends first. So a flood of addresses can cost an address its count, but a
// ban stands until the table holds more bans than entries.
#pragma once

#include "platform/deadline.h"
#include "platform/endpoint.h"

#include <string>

inline constexpr int ADDRESS_TABLE_CAPACITY = 1024;
// The prefix of an IPv6 address that counts as one address.
inline constexpr int IPV6_ADDRESS_PREFIX = 64;

// The key an endpoint is counted under: the IPv4 address, or the IPv6 /64,
// with port 0.
[[nodiscard]] platform::Endpoint address_key(const platform::Endpoint& client);
// The key as the log shows it: "192.0.2.7", "2001:db8:5:6::/64".
[[nodiscard]] std::string address_key_text(const platform::Endpoint& key);

// Empties the table and sets its limits (at server start, before any
// session): maxFailures failed PASS commands from one address, each within
// banSeconds of the one before, ban it for banSeconds. Either 0 turns the
// table's counting off.
void address_table_configure(int maxFailures, int banSeconds);

struct AddressFailure {
    // This failure began the address's ban.
    bool banned = false;
    // The failures counted for the address so far, this one included.
    int failures = 0;
    // How long the ban lasts.
    int banSeconds = 0;
};
// Counts one failed PASS from client at now.
AddressFailure address_login_failed(const platform::Endpoint& client, platform::SteadyClock::time_point now);
// True while client's address is banned.
[[nodiscard]] bool address_banned(const platform::Endpoint& client, platform::SteadyClock::time_point now);
// How many addresses are banned at now (for the status endpoint).
[[nodiscard]] int address_bans_in_force(platform::SteadyClock::time_point now);
