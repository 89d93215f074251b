// The cost of the Argon2id password hashes: what --hash-password and
// --add-account make, and the least the settings accept. It is the setting
// OWASP recommends for Argon2id (19 MiB of memory, two passes, one lane),
// which verifies a login in tens of milliseconds with 19 MiB, so that five
// logins at once stay under 100 MiB while a guess still costs what it should.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

inline constexpr std::size_t PASSWORD_MEMORY_BYTES = 19456u * 1024u;
inline constexpr unsigned long long PASSWORD_PASSES = 2;

// What one verification of an Argon2id hash costs: its memory in KiB (as the
// hash string gives it) and its passes over that memory.
struct PasswordCost {
    unsigned long long memoryKiB = 0;
    unsigned long long passes = 0;
    [[nodiscard]] bool operator==(const PasswordCost& other) const = default;
};

// The cost an Argon2id hash string was made with; false when hash is not one.
[[nodiscard]] inline bool password_cost_of(const std::string& hash, PasswordCost* cost)
{
    unsigned long long m = 0;
    unsigned long long t = 0;
    unsigned p = 0;
    if (std::sscanf(hash.c_str(), "$argon2id$v=19$m=%llu,t=%llu,p=%u$", &m, &t, &p) != 3)
        return false;
    cost->memoryKiB = m;
    cost->passes = t;
    return true;
}
