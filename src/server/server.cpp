// Listeners, accept and notification routing.
#include "server/server.h"

#include "log/log.h"
#include "platform/file.h"
#include "platform/main_thread.h"
#include "platform/notify.h"
#include "platform/process_limits.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/tls.h"
#include "platform/ui.h"
#include "server/proxy_wait.h"
#include "server/refusals.h"
#include "server/status.h"
#include "session/address_table.h"
#include "session/anonymous.h"
#include "session/commands.h"
#include "session/gate.h"
#include "session/login.h"
#include "session/metrics.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

ServerSettings settings;
platform::Window* mainWindow = nullptr;
// One worker per slot: a slot's sessions run one after another on the same
// thread, which waits for the next between them.
std::array<platform::Worker, SLOT_CAPACITY> sessionThreads;
bool started = false;
// Owns rootFd from server_start to server_stop.
platform::Descriptor rootDescriptor;

// Opens the root that every file operation resolves beneath; a root that
// cannot be opened is shown to the operator, since nothing could be served.
bool open_root()
{
    rootDescriptor.close();
    rootFd = -1;
    rootDescriptor = platform::open_directory(rootDirectory.c_str());
    if (!rootDescriptor.valid()) {
        const std::string text = "the root directory " + rootDirectory + " cannot be opened: " + std::strerror(errno);
        platform::error_box(ROOT_ERROR_CAPTION, text);
        return false;
    }
    rootFd = rootDescriptor.get();
    return true;
}

// The listening sockets, one per listen address that could be set up, then
// (with implicit_tls_port) one more per address on that port, whose clients
// begin with TLS; the rest of the table is NO_SOCKET.
constexpr int LISTENER_TABLE = 2 * MAX_LISTENERS;
std::array<platform::SocketHandle, LISTENER_TABLE> listeners = [] {
    std::array<platform::SocketHandle, LISTENER_TABLE> none{};
    none.fill(platform::NO_SOCKET);
    return none;
}();
std::array<bool, LISTENER_TABLE> implicitListener{};
int listenerCount = 0;
// The listeners on port come first: this many of them.
int plainListenerCount = 0;
// Counts the server's starts, so that a pause of an earlier run that ends
// after a restart leaves the new listeners alone.
unsigned runNumber = 0;

bool is_listener(platform::SocketHandle fd)
{
    for (int i = 0; i < listenerCount; ++i) {
        if (listeners[static_cast<std::size_t>(i)] == fd)
            return true;
    }
    return false;
}

void close_listeners()
{
    for (int i = 0; i < listenerCount; ++i) {
        platform::socket_close_failok(listeners[static_cast<std::size_t>(i)]);
        listeners[static_cast<std::size_t>(i)] = platform::NO_SOCKET;
        implicitListener[static_cast<std::size_t>(i)] = false;
    }
    listenerCount = 0;
    plainListenerCount = 0;
}

// exit() while the server runs: Qt's xcb platform ends the process that way
// when the display goes away, from inside the event loop, and static
// destructors would then run under live session threads (the slot events
// they wait on, the thread handles whose destructors join them). Registered
// at the first start, this runs before any of them: it stops the sessions
// as server_stop does, then ends the process with EXIT_SERVING_ENDED and no
// destructors. After a normal stop it does nothing.
void stop_at_exit()
{
    if (!started)
        return;
    started = false;
    platform::main_thread_begin_stop();
    close_listeners();
    for (int i = 0; i < SLOT_CAPACITY; ++i) {
        SessionSlot& slot = slot_at(i);
        slot.closeRequested = 1;
        // A start that failed may have left a slot without its events.
        if (slot.readEvent && slot.writeEvent) {
            slot.readEvent->set();
            slot.writeEvent->set();
        }
        slot_shutdown_sockets(i);
    }
    for (platform::Worker& thread : sessionThreads)
        (void)thread.wait_idle_for(EXIT_JOIN_MS);
    std::_Exit(EXIT_SERVING_ENDED);
}

void listen_for_clients(platform::SocketHandle listener)
{
    if (!platform::async_select(listener, mainWindow, WM_LISTENER_EVENT, platform::FD_ACCEPT))
        platform::error_box_no_wait(platform::ERROR_CAPTION, ERROR_SELECT_LISTENER);
}

// Out of descriptors (or buffers) a waiting connection stays waiting and the
// listener stays readable, so accepting again at once would fail again at
// once: the listener's notification is switched off for a while.
void pause_accepting(platform::SocketHandle listener)
{
    (void)platform::async_select(listener, mainWindow, 0, 0);
    const unsigned run = runNumber;
    platform::main_thread_after(ACCEPT_PAUSE_MS, [run, listener] {
        if (started && run == runNumber && is_listener(listener))
            listen_for_clients(listener);
    });
}

// An accept on listener has failed: reported once, and for want of
// resources once for the pause.
void accept_failed(platform::SocketHandle listener)
{
    if (platform::socket_would_block())
        return; // the connection went away before it was accepted
    if (platform::socket_out_of_resources())
        pause_accepting(listener);
    platform::error_box_no_wait(platform::ERROR_CAPTION, ERROR_ACCEPT);
}

// Why a listener could not be set up, for whoever started the program: the
// address, the port, the system's reason and what would likely mend it.
std::string listen_failure_line(const platform::Endpoint& address, std::uint16_t port, int error,
                                std::string_view purpose = {})
{
    std::string line = "kavlune-ftpd: cannot listen on " + address.address_text() + " port " +
                       std::to_string(port) + std::string(purpose) + ": " + platform::socket_error_text(error);
    const int unprivileged = platform::lowest_unprivileged_port();
    if (error == EACCES && port < unprivileged)
        line += " (ports below " + std::to_string(unprivileged) + " need root or CAP_NET_BIND_SERVICE)";
    else if (error == EADDRINUSE)
        line += " (another server listens there)";
    else if (error == EADDRNOTAVAIL)
        line += " (no interface of this machine has that address)";
    else if (error == EAFNOSUPPORT && address.family() == platform::Endpoint::Family::IPv6)
        line += " (IPv6 is turned off on this machine)";
    return line;
}

// Creates, binds and listens on one listen address; the listener, or an
// invalid socket. The operator is told of each step that fails, in the
// dialect's own words; the first step that fails is explained on standard
// error first, before its box (which in the window waits for the operator).
platform::Socket open_listener(const platform::Endpoint& address, bool ipv4Listed, std::uint16_t port)
{
    bool explained = false;
    auto failed = [&](std::string_view boxText) {
        if (!explained) {
            const int error = errno;
            platform::operator_note(listen_failure_line(address, port, error));
            explained = true;
        }
        platform::error_box(platform::ERROR_CAPTION, boxText);
    };
    platform::Socket listener = platform::socket_create_tcp(address.family());
    if (!listener.valid())
        failed(ERROR_SOCKET);
    // A restart must not fail while connections of the previous run linger.
    if (listener.valid())
        (void)platform::socket_set_reuse_address(listener.get());
    // "::" takes IPv4 clients too (as IPv4-mapped addresses), unless an IPv4
    // address of its own is listed, whose port it would otherwise hold.
    if (listener.valid() && address.family() == platform::Endpoint::Family::IPv6)
        (void)platform::socket_set_v6_only(listener.get(), !address.is_unspecified() || ipv4Listed);
    if (!platform::socket_bind(listener.get(), address.with_port(port)))
        failed(ERROR_BIND);
    if (!platform::socket_listen(listener.get(), LISTEN_BACKLOG))
        failed(ERROR_LISTEN);
    if (explained)
        listener.close();
    return listener;
}

// TLS as the settings have it: the server's context in place and what the
// sessions are offered. False when the certificate and key cannot serve
// (the settings' check said they could a moment ago), which the operator is
// told of.
bool configure_tls()
{
    tlsSettings = settings.tls;
    serverOffers = ServerOffers{};
    if (settings.tls.mode == TlsMode::Off || settings.profile != "standard")
        return true;
    platform::TlsFile file = platform::TlsFile::Certificate;
    std::string problem;
    if (!platform::tls_server_install(settings.tls.certificate, settings.tls.key, &file, &problem)) {
        platform::error_box(ROOT_ERROR_CAPTION,
                            std::string(file == platform::TlsFile::Key ? "tls_key: " : "tls_certificate: ") + problem);
        return false;
    }
    serverOffers.securedConnections = true;
    serverOffers.securedLogin = settings.tls.mode == TlsMode::Required;
    return true;
}

// A connection whose client is known (from the accept, or from its PROXY
// header, which also names the address the client reached): refused, with
// its log line, or given slot i (NO_SLOT when none is free) and a session.
// The refusals come in their order of weight: the access rules (which
// count toward nothing), a ban, the address's share, then a full table.
void admit_client(platform::Socket accepted, const platform::Endpoint& client, const platform::Endpoint* reached,
                  int i)
{
    const ReplyTable& replies = session_default_profile().replies;
    char line[LOG_LINE_MAX];
    if (!access_allowed(settings.access, client)) {
        std::snprintf(line, sizeof line, LOG_REFUSED_DENIED, client.address_text().c_str());
        refusal_log(Refusal::AccessRules, client, line);
        refuse_connection(accepted, replies.addressDenied);
        return;
    }
    // A banned address is refused before anything else, and takes no slot.
    if (address_banned(client, platform::SteadyClock::now())) {
        std::snprintf(line, sizeof line, LOG_REFUSED_BANNED, client.address_text().c_str());
        refusal_log(Refusal::Banned, client, line);
        refuse_connection(accepted, replies.addressBanned);
        return;
    }
    if (settings.maxClientsPerAddress > 0) {
        const int ofAddress = sessions_of_address_key(address_key(client));
        if (ofAddress >= settings.maxClientsPerAddress) {
            std::snprintf(line, sizeof line, LOG_REFUSED_PER_ADDRESS, client.address_text().c_str(), ofAddress,
                          settings.maxClientsPerAddress);
            refusal_log(Refusal::PerAddress, client, line);
            refuse_connection(accepted, replies.tooManyFromAddress);
            return;
        }
    }
    if (i == NO_SLOT) {
        // Logged first, so that the line comes before anything the client
        // does next; at most once a second for one address. Every slot is
        // taken, also while a session is between freeing its slot and
        // lowering the count.
        const int inUse = userCount < maxClients ? maxClients : static_cast<int>(userCount);
        std::snprintf(line, sizeof line, LOG_REFUSED, client.address_text().c_str(), inUse, maxClients);
        refusal_log(Refusal::MaxClients, client, line);
        refuse_connection(accepted, replies.tooManyUsers);
        return;
    }
    // A reply must never wait for the client's delayed acknowledgement.
    (void)platform::socket_set_no_delay(accepted.get());
    platform::SocketHandle controlSocket = accepted.release();
    slot_claim(i, controlSocket, client);
    // The side table keeps the whole endpoint (an IPv6 client's too), and
    // the address a PROXY header says the client connected to.
    SessionState& state = session_state(i);
    state.clientEndpoint = client;
    state.proxied = reached != nullptr;
    state.proxiedDestination = reached != nullptr ? *reached : platform::Endpoint();
    // Counted and logged before the session starts, so that the count comes
    // before anything the session logs.
    ++userCount;
    std::snprintf(line, sizeof line, LOG_USERS_NUMBER, static_cast<int>(userCount), maxClients);
    log_line(line);
    // The slot's previous session has freed it; its worker is done with it
    // or about to be, and takes this one next.
    if (!sessionThreads[static_cast<std::size_t>(i)].run(session_thread, i, SESSION_STACK_SIZE)) {
        // No thread, no session: hand the slot back as if it had ended.
        slot_end_session(i);
        return;
    }
}

// A connection whose PROXY header has come: the checks of the accept for
// the client it names, in a slot chosen now.
void admit_arrival(ProxyArrival arrival)
{
    const int i = userCount < maxClients ? first_free_slot() : NO_SLOT;
    if (i != NO_SLOT && !slot_prepare(i)) {
        // Out of descriptors: this connection is not kept waiting, as it has
        // been accepted already.
        platform::error_box_no_wait(platform::ERROR_CAPTION, ERROR_ACCEPT);
        return;
    }
    admit_client(std::move(arrival.socket), arrival.client, &arrival.reached, i);
}

} // namespace

void server_configure(ServerSettings newSettings)
{
    settings = std::move(newSettings);
}

void server_replace_accounts(std::vector<Account> newAccounts)
{
    settings.accounts = newAccounts;
    accounts_replace(std::move(newAccounts));
    // The stand-in hash for unknown names costs what the costliest account does.
    login_prepare();
}

ServerStart server_start(platform::Window* window)
{
    static const bool exitHandled = std::atexit(stop_at_exit) == 0;
    (void)exitHandled;
    mainWindow = window;
    platform::main_thread_end_stop();
    maxClients = settings.maxClients >= 1 && settings.maxClients <= SLOT_CAPACITY ? settings.maxClients
                                                                                  : DEFAULT_MAX_CLIENTS;
    // Room for every session's descriptors: the usual soft limit of 1024 is
    // a few hundred sessions' worth.
    const std::uint64_t needed = descriptors_needed(maxClients);
    const platform::DescriptorLimit limit = platform::descriptor_limit_raise(needed);
    // The root first: without it nothing is created, since nothing could be served.
    rootDirectory = settings.root;
    if (!open_root())
        return ServerStart::Fatal;
    if (limit.soft < needed) {
        // Sessions beyond what the limit allows wait at the accept.
        platform::error_box_no_wait(ROOT_ERROR_CAPTION,
                                    "max_clients = " + std::to_string(maxClients) + " may need " +
                                        std::to_string(needed) + " open files, but the process may open " +
                                        std::to_string(limit.soft) +
                                        " (LimitNOFILE= of the service, ulimit -n of a shell)");
    }
    slots_create(window);
    accounts_replace(settings.accounts);
    sessionLimits = settings.limits;
    passiveSettings = settings.passive;
    proxySettings = settings.proxy;
    rateLimits = settings.rates;
    sendMethod = settings.sendMethod;
    anonymousSettings = settings.anonymous;
    session_set_profile(profile_named(settings.profile) != nullptr ? *profile_named(settings.profile)
                                                                   : classic_profile());
    login_prepare();
    address_table_configure(sessionLimits.maxLoginFailuresPerAddress, sessionLimits.loginBanSeconds);
    if (!configure_tls())
        return ServerStart::Fatal;
    metrics_reset();
    refusals_reset();
    proxy_waits_start(window, sessionLimits.loginTimeout);
    userCount = 0;
    started = true;
    ++runNumber;

    // The socket library needs no start-up here; its failure has no counterpart.
    bool ipv4Listed = false;
    for (const platform::Endpoint& address : settings.listenAddresses)
        ipv4Listed = ipv4Listed || address.family() == platform::Endpoint::Family::IPv4;
    bool listening = !settings.listenAddresses.empty();
    listenerCount = 0;
    const bool implicitTls = serverOffers.securedConnections && settings.tls.implicitPort != 0;
    for (const bool implicit : {false, true}) {
        if (implicit && !implicitTls)
            break;
        const std::uint16_t port = implicit ? settings.tls.implicitPort : settings.port;
        int opened = 0;
        for (const platform::Endpoint& address : settings.listenAddresses) {
            if (opened == MAX_LISTENERS)
                break;
            platform::Socket listener = open_listener(address, ipv4Listed, port);
            if (!listener.valid()) {
                listening = false;
                continue;
            }
            implicitListener[static_cast<std::size_t>(listenerCount)] = implicit;
            listeners[static_cast<std::size_t>(listenerCount++)] = listener.release();
            ++opened;
        }
        if (!implicit)
            plainListenerCount = listenerCount;
    }
    listeningPort = plainListenerCount > 0 ? platform::socket_local_port(listeners[0]) : 0;
    implicitTlsPort = listenerCount > plainListenerCount
                          ? platform::socket_local_port(listeners[static_cast<std::size_t>(plainListenerCount)])
                          : 0;
    for (int i = 0; i < listenerCount; ++i) {
        if (!platform::async_select(listeners[static_cast<std::size_t>(i)], window, WM_LISTENER_EVENT,
                                    platform::FD_ACCEPT)) {
            platform::error_box(platform::ERROR_CAPTION, ERROR_SELECT_LISTENER);
            return ServerStart::Fatal;
        }
    }
    // The status endpoint is told of as a listener is, and a console that
    // cannot set it up stops as for a listener.
    if (settings.statusListen && !status_start(*settings.statusListen)) {
        // The box's caption is the line's "kavlune-ftpd: ".
        platform::error_box(ROOT_ERROR_CAPTION,
                            listen_failure_line(*settings.statusListen, settings.statusListen->port(), errno,
                                                " for status_listen")
                                .substr(ROOT_ERROR_CAPTION.size() + 2));
        listening = false;
    }
    if (!listening && settings.requireListener)
        return ServerStart::NoListener;

    char line[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(line, sizeof line, LOG_SERVER_STARTED, now.hour, now.minute, now.second);
    log_line(line);
    return listening ? ServerStart::Listening : ServerStart::NoListener;
}

void on_listener_event(platform::SocketHandle listener)
{
    if (!is_listener(listener))
        return;
    // A full table, or a session between freeing its slot and lowering the count.
    int i = userCount < maxClients ? first_free_slot() : NO_SLOT;
    // A slot's first client makes its events, before the accept: without
    // descriptors for them the connection waits, as for an accept that
    // finds none. A connection that must send its PROXY header first takes
    // its slot only once the header has come.
    if (!settings.proxy.enabled && i != NO_SLOT && !slot_prepare(i)) {
        pause_accepting(listener);
        platform::error_box_no_wait(platform::ERROR_CAPTION, ERROR_ACCEPT);
        return;
    }
    platform::Endpoint client;
    // Non-blocking from the accept on: the session thread waits for its
    // control connection itself (with its events, in one poll), so a command
    // wakes the thread that serves it and the main thread never sees the
    // control connection again.
    platform::Socket accepted = platform::socket_accept(listener, &client, true);
    if (!accepted.valid()) {
        accept_failed(listener);
        return;
    }
    if (settings.proxy.enabled) {
        // Only a trusted proxy may speak for a client, and nothing is sent
        // to it before its header has named the client.
        if (!address_in(settings.proxy.trusted, client)) {
            char line[LOG_LINE_MAX];
            std::snprintf(line, sizeof line, LOG_REFUSED_UNTRUSTED, client.address_text().c_str());
            refusal_log(Refusal::UntrustedProxy, client, line);
            refuse_connection(accepted, {});
            return;
        }
        if (std::optional<ProxyArrival> arrival = proxy_wait_begin(std::move(accepted), client))
            admit_arrival(std::move(*arrival));
        return;
    }
    admit_client(std::move(accepted), client, nullptr, i);
}

void on_proxy_header_event(platform::SocketHandle connection)
{
    if (std::optional<ProxyArrival> arrival = proxy_wait_event(connection))
        admit_arrival(std::move(*arrival));
}

void on_slot_event(int slotIndex, unsigned eventCode)
{
    if (slotIndex < 0 || slotIndex >= SLOT_CAPACITY)
        return;
    SessionSlot& slot = slot_at(slotIndex);
    if (!slot.readEvent)
        return;
    if (eventCode == platform::FD_CLOSE) {
        slot.closeRequested = 1;
    } else if (eventCode == platform::FD_WRITE) {
        slot.writeEvent->set();
    }
    slot.readEvent->set();
}

void server_stop()
{
    if (!started)
        return;
    started = false;
    // From here on no session can wait for the main thread, and no
    // notification is delivered.
    platform::main_thread_begin_stop();
    platform::async_select_cancel_all();
    close_listeners();
    proxy_waits_stop();
    status_stop();
    listeningPort = 0;
    implicitTlsPort = 0;
    for (int i = 0; i < SLOT_CAPACITY; ++i) {
        SessionSlot& slot = slots[static_cast<std::size_t>(i)];
        slot.closeRequested = 1;
        // A start that failed may have left a slot without its events.
        if (slot.readEvent && slot.writeEvent) {
            slot.readEvent->set();
            slot.writeEvent->set();
        }
        slot_shutdown_sockets(i);
    }
    for (platform::Worker& thread : sessionThreads)
        thread.wait_idle();
    userCount = 0;
    slots_release();
    rootDescriptor.close();
    rootFd = -1;
    platform::tls_server_release();
}

bool server_reload_tls(const TlsSettings& fresh, std::string* problem)
{
    // Only a server that started with TLS has a context to renew; turning
    // TLS on or off needs a restart, as a change of port does.
    if (!serverOffers.securedConnections || fresh.mode == TlsMode::Off)
        return true;
    platform::TlsFile file = platform::TlsFile::Certificate;
    if (!platform::tls_server_install(fresh.certificate, fresh.key, &file, problem)) {
        *problem = std::string(file == platform::TlsFile::Key ? "tls_key: " : "tls_certificate: ") + *problem;
        return false;
    }
    settings.tls.certificate = fresh.certificate;
    settings.tls.key = fresh.key;
    return true;
}

bool server_tls_on()
{
    return serverOffers.securedConnections;
}

std::uint16_t server_listen_port()
{
    return plainListenerCount == 0 ? 0 : platform::socket_local_port(listeners[0]);
}

std::string server_summary()
{
    std::string where;
    for (std::size_t i = 0; i < settings.listenAddresses.size(); ++i) {
        const platform::Endpoint& address = settings.listenAddresses[i];
        if (i > 0)
            where += i + 1 == settings.listenAddresses.size() ? " and " : ", ";
        if (!address.is_unspecified())
            where += address.address_text();
        else if (settings.listenAddresses.size() == 1)
            where += "every local address";
        else
            where += address.family() == platform::Endpoint::Family::IPv4 ? "every local IPv4 address"
                                                                          : "every local IPv6 address";
    }
    where += " port " + std::to_string(server_listen_port()) + ", " + std::string(session_default_profile().name) +
             " dialect";
    if (serverOffers.securedConnections)
        where += serverOffers.securedLogin ? ", TLS required" : ", TLS optional";
    if (implicitTlsPort != 0)
        where += ", implicit TLS on port " + std::to_string(implicitTlsPort.load());
    return where;
}
