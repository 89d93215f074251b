// The slot table: all per-client state lives in a fixed table of slot
// records (SLOT_CAPACITY of them, of which the settings' max_clients are
// used), and all server-wide state in a handful of process-wide values. A
// client gets the lowest free slot when it is accepted, its session thread
// works on the slot by index, and the slot is handed back when the session
// ends.
#pragma once

#include "platform/event.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/transport.h"
#include "platform/window.h"
#include "session/session_settings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The size of the slot table and of every per-slot table: the most clients
// the settings may allow at once. What a slot needs beyond its records (its
// events, its transfer buffer, its thread) is made when the slot is first
// used, so a table this size costs little more than the slots in use.
inline constexpr int SLOT_CAPACITY = 1000;
// The most clients served at once unless the settings say otherwise: five
// in the classic dialect, and in the standard one room for clients that open
// several sessions each (rclone up to 12, FileZilla 11 with ten transfers).
inline constexpr int DEFAULT_MAX_CLIENTS = 5;
inline constexpr int STANDARD_DEFAULT_MAX_CLIENTS = 50;
inline constexpr int CONTROL_PORT = 21;
inline constexpr int USER_NAME_MAX = 20;
// currentDir holds at most CURRENT_DIR_SIZE - 1 characters.
inline constexpr int CURRENT_DIR_SIZE = 260;
inline constexpr int NO_SLOT = -1;

// The window messages of the listener's notifications and of slot i's
// (its control connection and, during transfers, its data connection).
inline constexpr unsigned WM_LISTENER_EVENT = platform::WM_USER + 10; // 1034
// The notifications of a connection from a trusted proxy while its PROXY
// header is awaited (proxy_protocol), the socket telling them apart.
inline constexpr unsigned WM_PROXY_HEADER_EVENT = platform::WM_USER + 11; // 1035
inline constexpr unsigned WM_SLOT_EVENT_BASE = platform::WM_USER + 20; // 1044 + slot
// Every slot's message is a private one of the window (1044 to 2043).
static_assert(WM_SLOT_EVENT_BASE + SLOT_CAPACITY <= platform::WM_APP);

enum LoginState : std::int32_t {
    NoUser = 0,    // connected, no user name yet
    UserGiven = 1, // USER accepted, password expected next
    LoggedIn = 2,  // PASS accepted; the full command table is open
};

// Field order is the record's layout. "Main" means written by the main thread
// (at claim, before the session thread exists, or by notification routing);
// "session" means written only by the slot's own session thread.
struct SessionSlot {
    // Lifecycle. Set by main at claim, cleared by the session at its end and by shutdown.
    std::atomic<std::uint8_t> inUse{0};
    // Login (session).
    std::int32_t loginState = NoUser;
    // Control connection: owned and closed by the session; set by main at claim.
    platform::SocketHandle controlSocket = platform::NO_SOCKET;
    // Set by main on every notification for the slot; waited on and reset by the session.
    std::unique_ptr<platform::Event> readEvent;
    // Login (session): NUL-terminated, at most USER_NAME_MAX characters.
    char userName[USER_NAME_MAX + 1] = {};
    // Paths (session): relative to the root, always begins with a backslash.
    char currentDir[CURRENT_DIR_SIZE] = {};
    // Control connection: the client's IPv4 address, network order (main, at
    // claim); 0 for an IPv6 client, whose address is in the side table.
    std::uint32_t clientAddress = 0;
    // Data connection endpoint, network order (session, by PORT).
    std::uint32_t dataAddress = 0;
    std::uint16_t dataPort = 0;
    // Set by main (peer close, shutdown) and by the session (QUIT); read by the session.
    std::atomic<std::uint8_t> closeRequested{0};
    // Set by main when the data connection can take more data; waited on and reset by the session.
    std::unique_ptr<platform::Event> writeEvent;
    // The window that receives this slot's notifications (main, at creation).
    platform::Window* notifyWindow = nullptr;
};

// Server-wide state, one instance each for the life of the process.
extern std::array<SessionSlot, SLOT_CAPACITY> slots;
// The local directory that stands for the root of every client path.
extern std::string rootDirectory;
// An open descriptor of rootDirectory; every file operation is made beneath it.
extern int rootFd;
// Sessions running: raised by the accept path, lowered by each session's end.
extern std::atomic<std::int32_t> userCount;
// The most sessions served at once (max_clients, 1 to SLOT_CAPACITY): set at
// server start, read by the accept path.
extern int maxClients;
// The port the listeners are bound to (host order), 0 while there is none:
// written by the main thread at start and stop, read by sessions.
extern std::atomic<std::uint16_t> listeningPort;
// The same for the implicit TLS listeners (implicit_tls_port), 0 for none.
extern std::atomic<std::uint16_t> implicitTlsPort;
// The account list, as one immutable snapshot. Session threads take the
// current snapshot when they look an account up (at PASS) and keep it for
// as long as they use it; the main thread replaces it at start and when the
// settings are reloaded, so a reload never drops or disturbs a session.
using AccountList = std::vector<Account>;
[[nodiscard]] std::shared_ptr<const AccountList> accounts_current();
void accounts_replace(AccountList list);
// Fixed once the server has started.
extern SessionLimits sessionLimits;
extern PassiveSettings passiveSettings;
extern ProxySettings proxySettings;
// The server's bandwidth limits, for accounts without their own.
extern RateLimits rateLimits;
// How RETR hands file contents to a data connection (send_method).
extern platform::SendMethod sendMethod;
// TLS: what sessions may and must secure (the server's TLS context itself
// is the platform layer's, tls.h).
extern TlsSettings tlsSettings;

// The slot a session thread or command handler works on.
[[nodiscard]] inline SessionSlot& slot_at(int slotIndex)
{
    return slots[static_cast<std::size_t>(slotIndex)];
}

// Sets every slot free and points the slots' notifications at notifyWindow.
// Called once by server start; nothing is allocated.
void slots_create(platform::Window* notifyWindow);
// Gives slot i what a session needs the first time the slot is used: both
// its events ("event_%d", "event_%dw"), which it keeps from then on. Main
// thread, before the claim. False when they cannot be made (the process is
// out of descriptors); the slot is left as it was.
[[nodiscard]] bool slot_prepare(int i);
// Hands slot i to a newly accepted client, resetting every per-session field
// (the session thread does not exist yet). The client's full endpoint goes
// into the slot's side table beside it (session_state.h).
void slot_claim(int i, platform::SocketHandle socket, const platform::Endpoint& client);
// The session's last act: frees the slot, closes its control connection and
// lowers the user count.
void slot_end_session(int i);
// Records the data connection a command of slot i has open (NO_SOCKET when it
// closes it), so that shutdown can end a transfer blocked on it. The session
// clears it before closing the socket.
void slot_track_data_socket(int i, platform::SocketHandle fd);
// At shutdown (main thread): ends both directions of the slot's control and
// data connections, so that a session blocked on either returns.
void slot_shutdown_sockets(int i);
// At shutdown: frees every slot and releases the events of those that had them.
void slots_release();
// The lowest free slot among the first maxClients, or NO_SLOT.
[[nodiscard]] int first_free_slot();
// How many of the first maxClients slots serve a client of key's address
// (address_key: an IPv4 address, an IPv6 /64). Main thread. The keys of the
// slots' clients are kept in one small table beside the slots, set at the
// claim and cleared at the session's end, so counting reads a few cache
// lines rather than every slot.
[[nodiscard]] int sessions_of_address_key(const platform::Endpoint& key);
