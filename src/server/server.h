// Server start and stop, the listeners (one per listen address), accepting
// clients into slots, and the routing of socket notifications into each
// slot's flags and events. All of it runs on the main thread.
#pragma once

#include "platform/endpoint.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "server/refusals.h"
#include "session/anonymous.h"
#include "session/slots.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Room for a burst of clients. With room for one, Linux drops the SYNs of the
// rest (their connects stall for seconds) or, with SYN cookies, completes a
// connection it never queues, leaving its client waiting for a banner that
// never comes. Clients beyond max_clients are still refused (410, or 421).
inline constexpr int LISTEN_BACKLOG = 16;
// The caption of the message that the root cannot be opened: the console
// prints "kavlune-ftpd: the root directory ... cannot be opened: <reason>".
inline constexpr std::string_view ROOT_ERROR_CAPTION = "kavlune-ftpd";
// The most listen addresses the settings may name.
inline constexpr int MAX_LISTENERS = 8;
// How long accepting pauses when an accept finds the process out of
// descriptors: long enough not to spin, short enough that a waiting client
// is served soon after descriptors are free again.
inline constexpr int ACCEPT_PAUSE_MS = 500;

// The descriptors a session may hold at once: its control connection, both
// events of its slot, an account root, a passive listener, a data
// connection, and an upload's file and folder (with one or two more for the
// moment a path is walked).
inline constexpr std::uint64_t SESSION_DESCRIPTORS = 10;
// The process's own beside them: the standard streams, the listeners, the
// root, the transfer log, the event loop's and the display's.
inline constexpr std::uint64_t PROCESS_DESCRIPTORS = 64;
[[nodiscard]] constexpr std::uint64_t descriptors_needed(int sessions)
{
    return static_cast<std::uint64_t>(sessions) * SESSION_DESCRIPTORS + PROCESS_DESCRIPTORS;
}

// The exit code when the process is ended by exit() while the server is
// running (the display has gone away), once the sessions are stopped.
inline constexpr int EXIT_SERVING_ENDED = 1;
// How long that stop waits for each session thread.
inline constexpr int EXIT_JOIN_MS = 2000;

// What the server is started with.
struct ServerSettings {
    std::uint16_t port = CONTROL_PORT;             // host order
    // One listener each, 1 to MAX_LISTENERS, on port (their own ports are
    // not used). 0.0.0.0 is every local IPv4 address; "::" every local
    // address of both families, or every IPv6 one when an IPv4 address is
    // listed too.
    std::vector<platform::Endpoint> listenAddresses{platform::Endpoint()};
    std::string root;                              // the directory that stands for the root
    std::vector<Account> accounts;
    // [anonymous]: off unless the settings have it.
    AnonymousSettings anonymous;
    SessionLimits limits;
    // The most sessions at once, 1 to SLOT_CAPACITY.
    int maxClients = DEFAULT_MAX_CLIENTS;
    PassiveSettings passive;
    // Who may connect (allow, deny), checked at accept before anything is sent.
    AccessRules access;
    // The most sessions of one address at once (an IPv4 address, an IPv6
    // /64); 0 for no limit of its own.
    int maxClientsPerAddress = 0;
    // The PROXY protocol on the control listeners (proxy_protocol,
    // trusted_proxies).
    ProxySettings proxy;
    // Where the status endpoint listens (status_listen); none when unset.
    std::optional<platform::Endpoint> statusListen;
    // Per-session bandwidth limits (max_download_rate, max_upload_rate).
    RateLimits rates;
    // How RETR sends file contents (send_method; "auto" is DEFAULT_SEND_METHOD).
    platform::SendMethod sendMethod = platform::DEFAULT_SEND_METHOD;
    // The transfer log's file; empty when there is none.
    std::string transferLog;
    // The Windows service's log file (service_log); empty for the default,
    // kavlune-ftpd.log beside the settings file.
    std::string serviceLog;
    // The dialect every session speaks: "classic" or "standard".
    std::string profile = "classic";
    // TLS (standard dialect): off unless the settings turn it on.
    TlsSettings tls;
    // The console ends the process when the listener cannot be set up; the
    // window keeps running without one.
    bool requireListener = false;
};

enum class ServerStart {
    Listening,  // every listener is registered; clients can connect
    NoListener, // socket, bind or listen failed for a listener; the operator has been told
    Fatal,      // the root cannot be opened or a listener could not be registered:
                // the program must end
};

void server_configure(ServerSettings settings);
// Replaces the account list (the settings were reloaded). Sessions carry on
// as they are; every PASS from now on is checked against the new list.
void server_replace_accounts(std::vector<Account> newAccounts);
ServerStart server_start(platform::Window* mainWindow);
// Puts the certificate and key of reloaded settings in place for every TLS
// handshake from now on (sessions keep theirs), where the server started
// with TLS; nothing otherwise. False with *problem set (one line, the key
// first) when they cannot serve: the pair before stays in place.
[[nodiscard]] bool server_reload_tls(const TlsSettings& fresh, std::string* problem);
// True when the running server offers TLS.
[[nodiscard]] bool server_tls_on();
// A connection is waiting on listener (one of the server's listeners).
void on_listener_event(platform::SocketHandle listener);
// A connection from a trusted proxy whose PROXY header is awaited has
// something to read, or has closed.
void on_proxy_header_event(platform::SocketHandle connection);
void on_slot_event(int slotIndex, unsigned eventCode);
// Flags every session to close, wakes and joins them, then releases the
// listener and the slot events. Returns at once when called again.
void server_stop();
// Where the server listens and which dialect it speaks, for a newcomer:
// "127.0.0.1 port 2121, classic dialect", "127.0.0.1 and ::1 port 2121, ...",
// with TLS "..., standard dialect, TLS optional, implicit TLS on port 990".
[[nodiscard]] std::string server_summary();
// The port the listeners are bound to (host order), 0 when there is none.
[[nodiscard]] std::uint16_t server_listen_port();
