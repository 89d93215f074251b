// Address rules: the addresses and networks that the settings name, as
// "192.0.2.7", "198.51.100.0/24", "2001:db8::/32" or "::ffff:192.0.2.0/120",
// and the lists made of them: the access rules (allow, deny) that the accept
// path checks before any banner, and the trusted proxies whose PROXY header
// is believed. An IPv4-mapped IPv6 network is the IPv4 network it maps, as
// an IPv4-mapped client is the IPv4 client it maps (platform::Endpoint).
#pragma once

#include "platform/endpoint.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The most rules one list may hold: each accept looks at every rule of its
// lists, so the work per connection stays small.
inline constexpr std::size_t ADDRESS_RULES_MAX = 1024;

struct AddressRule {
    // The network's address: its first prefix bits, the others zero.
    platform::Endpoint network;
    // 0 to 32 for IPv4, 0 to 128 for IPv6; the whole length for one address.
    int prefix = 32;
};

// The rule text names, or nothing with *problem saying why not (one phrase
// for the settings' error line).
[[nodiscard]] std::optional<AddressRule> address_rule_parse(std::string_view text, std::string* problem);
// As the settings would write it: "192.0.2.7", "198.51.100.0/24".
[[nodiscard]] std::string address_rule_text(const AddressRule& rule);
// True when address lies in the rule's network (the port is not looked at).
[[nodiscard]] bool address_rule_matches(const AddressRule& rule, const platform::Endpoint& address);
// True when address lies in one of the rules' networks.
[[nodiscard]] bool address_in(std::span<const AddressRule> rules, const platform::Endpoint& address);

// Who may connect. Deny wins over allow; with an allow list only its
// networks get in; without either list everybody does.
struct AccessRules {
    std::vector<AddressRule> allow;
    std::vector<AddressRule> deny;
};
[[nodiscard]] bool access_allowed(const AccessRules& rules, const platform::Endpoint& address);
