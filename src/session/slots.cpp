// The slot table and the server-wide values.
#include "session/slots.h"

#include "platform/file_share.h"
#include "platform/notify.h"
#include "session/address_table.h"
#include "session/metrics.h"

#include <cstdio>
#include <cstring>
#include <mutex>

std::array<SessionSlot, SLOT_CAPACITY> slots;
std::string rootDirectory;
int rootFd = -1;
std::atomic<std::int32_t> userCount{0};
int maxClients = DEFAULT_MAX_CLIENTS;
std::atomic<std::uint16_t> listeningPort{0};
std::atomic<std::uint16_t> implicitTlsPort{0};
SessionLimits sessionLimits;
PassiveSettings passiveSettings;
ProxySettings proxySettings;
RateLimits rateLimits;
platform::SendMethod sendMethod = platform::DEFAULT_SEND_METHOD;
TlsSettings tlsSettings;

namespace {
// Under a mutex rather than in a std::atomic<std::shared_ptr>: the load of
// libstdc++ 12 gives its lock back with a relaxed store, so a reload's store
// is not ordered after a session's load of the list it replaces.
std::mutex accountsLock;
std::shared_ptr<const AccountList> currentAccounts = std::make_shared<const AccountList>();
// Guards the closing of a slot's sockets against their shutdown by the main
// thread at stop, so that shutdown never reaches a descriptor number that has
// been closed and reused.
std::array<std::mutex, SLOT_CAPACITY> socketLocks;
// A digest of each slot's client's address key; 0 while the slot is free.
// Beside it the key itself, which only the main thread writes (at the
// claim) and reads (to make sure of a digest that matches).
std::array<std::atomic<std::uint64_t>, SLOT_CAPACITY> addressDigests{};
std::array<platform::Endpoint, SLOT_CAPACITY> addressKeys{};

// FNV-1a over the family and the address's bytes; never 0.
std::uint64_t address_digest(const platform::Endpoint& key)
{
    std::uint64_t digest = 14695981039346656037ull;
    auto mix = [&digest](std::uint8_t byte) {
        digest ^= byte;
        digest *= 1099511628211ull;
    };
    mix(key.family() == platform::Endpoint::Family::IPv4 ? 4 : 6);
    for (std::uint8_t byte : key.bytes())
        mix(byte);
    return digest | 1;
}

std::array<platform::SocketHandle, SLOT_CAPACITY> dataSockets = [] {
    std::array<platform::SocketHandle, SLOT_CAPACITY> none{};
    none.fill(platform::NO_SOCKET);
    return none;
}();
} // namespace

std::shared_ptr<const AccountList> accounts_current()
{
    std::lock_guard lock(accountsLock);
    return currentAccounts;
}

void accounts_replace(AccountList list)
{
    std::shared_ptr<const AccountList> replaced = std::make_shared<const AccountList>(std::move(list));
    std::lock_guard lock(accountsLock);
    currentAccounts.swap(replaced); // the old list is freed after the lock, by its last reader
}

void slots_create(platform::Window* notifyWindow)
{
    for (SessionSlot& slot : slots) {
        slot.controlSocket = platform::NO_SOCKET;
        slot.inUse = 0;
        slot.notifyWindow = notifyWindow;
    }
    platform::share_table_limit(platform::SHARES_PER_HOLDER * static_cast<std::size_t>(SLOT_CAPACITY));
}

bool slot_prepare(int i)
{
    SessionSlot& slot = slots[static_cast<std::size_t>(i)];
    if (slot.readEvent && slot.writeEvent)
        return true;
    char label[16];
    std::snprintf(label, sizeof label, "event_%d", i);
    std::unique_ptr<platform::Event> readEvent = platform::event_create(label);
    std::snprintf(label, sizeof label, "event_%dw", i);
    std::unique_ptr<platform::Event> writeEvent = platform::event_create(label);
    if (!readEvent || !writeEvent)
        return false;
    slot.readEvent = std::move(readEvent);
    slot.writeEvent = std::move(writeEvent);
    return true;
}

void slot_claim(int i, platform::SocketHandle socket, const platform::Endpoint& client)
{
    SessionSlot& slot = slots[static_cast<std::size_t>(i)];
    slot.inUse = 1;
    slot.controlSocket = socket;
    slot.clientAddress = client.ipv4_address();
    addressKeys[static_cast<std::size_t>(i)] = address_key(client);
    addressDigests[static_cast<std::size_t>(i)].store(address_digest(addressKeys[static_cast<std::size_t>(i)]),
                                                      std::memory_order_relaxed);
    slot.userName[0] = '\0';
    slot.loginState = NoUser;
    std::strcpy(slot.currentDir, "\\");
    slot.closeRequested = 0;
    slot.dataAddress = 0;
    slot.dataPort = 0;
    // Events keep their objects across sessions; a new session starts with
    // neither signalled.
    slot.readEvent->reset();
    slot.writeEvent->reset();
}

void slot_end_session(int i)
{
    SessionSlot& slot = slots[static_cast<std::size_t>(i)];
    if (slot.loginState != NoUser && slot.loginState != UserGiven)
        metrics_logged_in_session_ended();
    // Notifications must stop before the descriptor number can be reused.
    (void)platform::async_select(slot.controlSocket, slot.notifyWindow, 0, 0);
    {
        std::lock_guard lock(socketLocks[static_cast<std::size_t>(i)]);
        platform::socket_close_failok(slot.controlSocket);
        slot.controlSocket = platform::NO_SOCKET;
    }
    addressDigests[static_cast<std::size_t>(i)].store(0, std::memory_order_relaxed);
    // Freed only once nothing of it is touched again: the main thread may
    // claim it for a new client from this point on.
    slot.inUse = 0;
    --userCount;
}

void slot_track_data_socket(int i, platform::SocketHandle fd)
{
    std::lock_guard lock(socketLocks[static_cast<std::size_t>(i)]);
    dataSockets[static_cast<std::size_t>(i)] = fd;
}

void slot_shutdown_sockets(int i)
{
    std::lock_guard lock(socketLocks[static_cast<std::size_t>(i)]);
    platform::socket_shutdown_failok(slots[static_cast<std::size_t>(i)].controlSocket);
    platform::socket_shutdown_failok(dataSockets[static_cast<std::size_t>(i)]);
}

void slots_release()
{
    for (SessionSlot& slot : slots) {
        slot.inUse = 0;
        slot.readEvent.reset();
        slot.writeEvent.reset();
    }
}

int first_free_slot()
{
    for (int i = 0; i < maxClients && i < SLOT_CAPACITY; ++i) {
        if (slots[static_cast<std::size_t>(i)].inUse == 0)
            return i;
    }
    return NO_SLOT;
}

int sessions_of_address_key(const platform::Endpoint& key)
{
    const std::uint64_t digest = address_digest(key);
    int count = 0;
    for (int i = 0; i < maxClients && i < SLOT_CAPACITY; ++i) {
        // A digest that matches is made sure of.
        if (addressDigests[static_cast<std::size_t>(i)].load(std::memory_order_relaxed) == digest &&
            addressKeys[static_cast<std::size_t>(i)].same_host(key))
            ++count;
    }
    return count;
}
