// The address table: failed logins and bans per client address.
#include "session/address_table.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace {

using TimePoint = platform::SteadyClock::time_point;

struct AddressEntry {
    bool used = false;
    platform::Endpoint key;
    // Failures counted since the first of a run in which each came within
    // banSeconds of the one before.
    int failures = 0;
    TimePoint lastFailure{};
    bool banned = false;
    TimePoint bannedUntil{};
};

std::mutex tableMutex;
std::array<AddressEntry, ADDRESS_TABLE_CAPACITY> table;
int maxFailuresPerAddress = 0;
std::chrono::seconds banLength{0};
// The end of the latest ban, in nanoseconds of the steady clock: before it
// no ban can be in force, and the accept path need not look at the table.
std::atomic<std::int64_t> latestBanEnd{0};

std::int64_t nanos(TimePoint at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// A ban that is over and failures that have lapsed count no more.
void expire(AddressEntry& entry, TimePoint now)
{
    if (entry.banned && now >= entry.bannedUntil) {
        entry.banned = false;
        entry.failures = 0;
    }
    if (!entry.banned && entry.failures > 0 && now - entry.lastFailure >= banLength)
        entry.failures = 0;
}

AddressEntry* find(const platform::Endpoint& key)
{
    for (AddressEntry& entry : table) {
        if (entry.used && entry.key.same_host(key))
            return &entry;
    }
    return nullptr;
}

// The entry a new key takes: a free one, one with nothing left to remember,
// else the unbanned one that failed longest ago, else the ban ending first.
AddressEntry& claim(const platform::Endpoint& key, TimePoint now)
{
    AddressEntry* oldestUnbanned = nullptr;
    AddressEntry* firstEnding = nullptr;
    for (AddressEntry& entry : table) {
        if (entry.used)
            expire(entry, now);
        if (!entry.used || (!entry.banned && entry.failures == 0)) {
            oldestUnbanned = &entry;
            break;
        }
        if (!entry.banned && (oldestUnbanned == nullptr || entry.lastFailure < oldestUnbanned->lastFailure))
            oldestUnbanned = &entry;
        if (entry.banned && (firstEnding == nullptr || entry.bannedUntil < firstEnding->bannedUntil))
            firstEnding = &entry;
    }
    AddressEntry& chosen = oldestUnbanned != nullptr ? *oldestUnbanned : *firstEnding;
    chosen = AddressEntry{};
    chosen.used = true;
    chosen.key = key;
    return chosen;
}

} // namespace

platform::Endpoint address_key(const platform::Endpoint& client)
{
    return client.network(client.family() == platform::Endpoint::Family::IPv4 ? 32 : IPV6_ADDRESS_PREFIX);
}

std::string address_key_text(const platform::Endpoint& key)
{
    if (key.family() == platform::Endpoint::Family::IPv4)
        return key.address_text();
    return key.address_text() + "/" + std::to_string(IPV6_ADDRESS_PREFIX);
}

void address_table_configure(int maxFailures, int banSeconds)
{
    std::lock_guard lock(tableMutex);
    table.fill(AddressEntry{});
    maxFailuresPerAddress = maxFailures;
    banLength = std::chrono::seconds(banSeconds);
    latestBanEnd = 0;
}

AddressFailure address_login_failed(const platform::Endpoint& client, TimePoint now)
{
    std::lock_guard lock(tableMutex);
    if (maxFailuresPerAddress <= 0 || banLength.count() <= 0)
        return {};
    const platform::Endpoint key = address_key(client);
    AddressEntry* entry = find(key);
    if (entry != nullptr)
        expire(*entry, now);
    else
        entry = &claim(key, now);
    ++entry->failures;
    entry->lastFailure = now;
    AddressFailure result;
    result.failures = entry->failures;
    result.banSeconds = static_cast<int>(banLength.count());
    if (!entry->banned && entry->failures >= maxFailuresPerAddress) {
        entry->banned = true;
        entry->bannedUntil = now + banLength;
        if (nanos(entry->bannedUntil) > latestBanEnd.load())
            latestBanEnd = nanos(entry->bannedUntil);
        result.banned = true;
    }
    return result;
}

bool address_banned(const platform::Endpoint& client, TimePoint now)
{
    if (nanos(now) >= latestBanEnd.load())
        return false;
    std::lock_guard lock(tableMutex);
    const AddressEntry* entry = find(address_key(client));
    return entry != nullptr && entry->banned && now < entry->bannedUntil;
}

int address_bans_in_force(TimePoint now)
{
    if (nanos(now) >= latestBanEnd.load())
        return 0;
    std::lock_guard lock(tableMutex);
    int banned = 0;
    for (const AddressEntry& entry : table) {
        if (entry.used && entry.banned && now < entry.bannedUntil)
            ++banned;
    }
    return banned;
}
