// The cost of the Argon2id password hashes: what --hash-password and
// --add-account make, and the least the settings accept. It is the setting
// OWASP recommends for Argon2id (19 MiB of memory, two passes, one lane),
// which verifies a login in tens of milliseconds with 19 MiB, so that five
// logins at once stay under 100 MiB while a guess still costs what it should.
#pragma once

#include <cstddef>

inline constexpr std::size_t PASSWORD_MEMORY_BYTES = 19456u * 1024u;
inline constexpr unsigned long long PASSWORD_PASSES = 2;
