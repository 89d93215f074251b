// Address rules: parsing, matching and the access decision.
#include "session/address_rules.h"

#include <charconv>
#include <cstring>

namespace {

// The bits of an IPv4-mapped IPv6 address before the IPv4 address it maps.
constexpr int V4_MAPPED_BITS = 96;

int full_length(platform::Endpoint::Family family)
{
    return family == platform::Endpoint::Family::IPv4 ? 32 : 128;
}

} // namespace

std::optional<AddressRule> address_rule_parse(std::string_view text, std::string* problem)
{
    const std::size_t slash = text.find('/');
    const std::string addressText(text.substr(0, slash));
    const std::optional<platform::Endpoint> address = platform::Endpoint::parse(addressText, 0);
    if (!address) {
        *problem = "\"" + std::string(text) + "\" is not an IPv4 or IPv6 address, nor one with a /prefix";
        return std::nullopt;
    }
    // Text in IPv6 form (dotted decimal has no colon) that Endpoint took
    // for the IPv4 address it maps.
    const bool mapped = address->family() == platform::Endpoint::Family::IPv4 &&
                        addressText.find(':') != std::string::npos;
    const int written = mapped ? 128 : full_length(address->family());
    int prefix = written;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const char* end = digits.data() + digits.size();
        const auto parsed = std::from_chars(digits.data(), end, prefix);
        if (digits.empty() || digits.size() > 3 || parsed.ec != std::errc() || parsed.ptr != end ||
            digits.front() == '+' || prefix < 0 || prefix > written) {
            *problem = "\"" + std::string(text) + "\" has a prefix that is not a whole number from 0 to " +
                       std::to_string(written);
            return std::nullopt;
        }
    }
    if (mapped) {
        if (prefix < V4_MAPPED_BITS) {
            *problem = "\"" + std::string(text) + "\" reaches beyond the IPv4-mapped addresses (a prefix of at least " +
                       std::to_string(V4_MAPPED_BITS) + " is needed)";
            return std::nullopt;
        }
        prefix -= V4_MAPPED_BITS;
    }
    AddressRule rule{address->network(prefix), prefix};
    if (!rule.network.same_host(*address)) {
        *problem = "\"" + std::string(text) + "\" has bits set beyond its /" + std::to_string(prefix) + " (the network is " +
                   address_rule_text(rule) + ")";
        return std::nullopt;
    }
    return rule;
}

std::string address_rule_text(const AddressRule& rule)
{
    std::string text = rule.network.address_text();
    if (rule.prefix != full_length(rule.network.family()))
        text += "/" + std::to_string(rule.prefix);
    return text;
}

bool address_rule_matches(const AddressRule& rule, const platform::Endpoint& address)
{
    if (address.family() != rule.network.family())
        return false;
    // The whole bytes of the prefix, then the bits of the byte it ends in.
    const auto whole = static_cast<std::size_t>(rule.prefix / 8);
    const int rest = rule.prefix % 8;
    const std::array<std::uint8_t, 16>& bytes = address.bytes();
    const std::array<std::uint8_t, 16>& network = rule.network.bytes();
    if (std::memcmp(bytes.data(), network.data(), whole) != 0)
        return false;
    if (rest == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return static_cast<std::uint8_t>(bytes[whole] & mask) == network[whole];
}

bool address_in(std::span<const AddressRule> rules, const platform::Endpoint& address)
{
    for (const AddressRule& rule : rules) {
        if (address_rule_matches(rule, address))
            return true;
    }
    return false;
}

bool access_allowed(const AccessRules& rules, const platform::Endpoint& address)
{
    if (address_in(rules.deny, address))
        return false;
    return rules.allow.empty() || address_in(rules.allow, address);
}
