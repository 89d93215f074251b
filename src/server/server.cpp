// Listener, accept and notification routing.
#include "server/server.h"

#include "log/log.h"
#include "platform/main_thread.h"
#include "platform/notify.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

ServerSettings settings;
platform::Window* mainWindow = nullptr;
std::array<platform::Thread, MAX_SESSIONS> sessionThreads;
bool started = false;
// Counts the server's starts, so that a pause of an earlier run that ends
// after a restart leaves the new listener alone.
unsigned runNumber = 0;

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
    platform::socket_close_failok(listenSocket);
    listenSocket = platform::NO_SOCKET;
    for (int i = 0; i < MAX_SESSIONS; ++i) {
        SessionSlot& slot = slot_at(i);
        slot.closeRequested = 1;
        slot.readEvent->set();
        slot.writeEvent->set();
        slot_shutdown_sockets(i);
    }
    for (platform::Thread& thread : sessionThreads)
        (void)thread.join_for(EXIT_JOIN_MS);
    std::_Exit(EXIT_SERVING_ENDED);
}

void listen_for_clients()
{
    if (!platform::async_select(listenSocket, mainWindow, WM_LISTENER_EVENT, platform::FD_ACCEPT))
        platform::error_box_no_wait(platform::ERROR_CAPTION, ERROR_SELECT_LISTENER);
}

// An accept has failed. Out of descriptors (or buffers) the connection stays
// waiting and the listener stays readable, so accepting again at once would
// fail again at once: the listener's notification is switched off for a
// while and the failure reported once for the pause.
void accept_failed()
{
    if (platform::socket_would_block())
        return; // the connection went away before it was accepted
    if (platform::socket_out_of_resources()) {
        (void)platform::async_select(listenSocket, mainWindow, 0, 0);
        const unsigned run = runNumber;
        platform::main_thread_after(ACCEPT_PAUSE_MS, [run] {
            if (started && run == runNumber)
                listen_for_clients();
        });
    }
    platform::error_box_no_wait(platform::ERROR_CAPTION, ERROR_ACCEPT);
}

void refuse_connection()
{
    platform::Socket client = platform::socket_accept(listenSocket, nullptr);
    if (!client.valid()) {
        accept_failed();
        return;
    }
    // A fresh connection takes these few bytes at once; a client that
    // somehow has no room is not waited for.
    (void)platform::socket_send_all(client.get(), REPLY_TOO_MANY_USERS.data(), REPLY_TOO_MANY_USERS.size(), 0);
    platform::socket_shutdown_failok(client.get());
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
    slots_create(window);
    rootDirectory = settings.root;
    accounts_replace(settings.accounts);
    sessionLimits = settings.limits;
    session_set_profile(profile_named(settings.profile) != nullptr ? *profile_named(settings.profile)
                                                                   : classic_profile());
    login_prepare();
    userCount = 0;
    if (rootFd >= 0)
        ::close(rootFd);
    rootFd = ::open(rootDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    platform::main_thread_end_stop();
    started = true;
    ++runNumber;

    // The socket library needs no start-up here; its failure has no counterpart.
    bool listening = true;
    platform::Socket listener = platform::socket_create_tcp();
    if (!listener.valid()) {
        platform::error_box(platform::ERROR_CAPTION, ERROR_SOCKET);
        listening = false;
    }
    // A restart must not fail while connections of the previous run linger.
    if (listener.valid())
        (void)platform::socket_set_reuse_address(listener.get());
    if (!platform::socket_bind(listener.get(), settings.listenAddress, htons(settings.port))) {
        platform::error_box(platform::ERROR_CAPTION, ERROR_BIND);
        listening = false;
    }
    if (!platform::socket_listen(listener.get(), LISTEN_BACKLOG)) {
        platform::error_box(platform::ERROR_CAPTION, ERROR_LISTEN);
        listening = false;
    }
    listenSocket = listener.release();
    listeningPort = listening ? platform::socket_local_port(listenSocket) : 0;
    if (listening && !platform::async_select(listenSocket, window, WM_LISTENER_EVENT, platform::FD_ACCEPT)) {
        platform::error_box(platform::ERROR_CAPTION, ERROR_SELECT_LISTENER);
        return ServerStart::Fatal;
    }
    if (!listening && settings.requireListener)
        return ServerStart::NoListener;

    char line[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(line, sizeof line, LOG_SERVER_STARTED, now.hour, now.minute, now.second);
    log_line(line);
    return listening ? ServerStart::Listening : ServerStart::NoListener;
}

void on_listener_event()
{
    if (userCount >= MAX_SESSIONS) {
        refuse_connection();
        return;
    }
    int i = first_free_slot();
    if (i == NO_SLOT) {
        // A session is between freeing its slot and lowering the count.
        refuse_connection();
        return;
    }
    std::uint32_t clientAddress = 0;
    platform::Socket client = platform::socket_accept(listenSocket, &clientAddress);
    if (!client.valid()) {
        accept_failed();
        return;
    }
    // A reply must never wait for the client's delayed acknowledgement.
    (void)platform::socket_set_no_delay(client.get());
    // The slot's previous session has ended; collect its thread.
    sessionThreads[static_cast<std::size_t>(i)].join();

    platform::SocketHandle controlSocket = client.release();
    slot_claim(i, controlSocket, clientAddress);
    // The session thread waits for its control connection itself (with its
    // events, in one poll): a command wakes the thread that serves it, and
    // the main thread never sees the control connection again.
    if (!platform::socket_set_non_blocking(controlSocket, true))
        platform::error_box_no_wait(platform::ERROR_CAPTION, ERROR_SELECT_SESSION);
    if (!sessionThreads[static_cast<std::size_t>(i)].start(session_thread, i)) {
        // No thread, no session: hand the slot back as if it had ended.
        ++userCount;
        slot_end_session(i);
        return;
    }
    ++userCount;
    char line[LOG_LINE_MAX];
    std::snprintf(line, sizeof line, LOG_USERS_NUMBER, static_cast<int>(userCount), MAX_SESSIONS);
    log_line(line);
}

void on_slot_event(int slotIndex, unsigned eventCode)
{
    if (slotIndex < 0 || slotIndex >= MAX_SESSIONS)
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
    platform::socket_close_failok(listenSocket);
    listenSocket = platform::NO_SOCKET;
    listeningPort = 0;
    for (int i = 0; i < MAX_SESSIONS; ++i) {
        SessionSlot& slot = slots[static_cast<std::size_t>(i)];
        slot.closeRequested = 1;
        slot.readEvent->set();
        slot.writeEvent->set();
        slot_shutdown_sockets(i);
    }
    for (platform::Thread& thread : sessionThreads)
        thread.join();
    userCount = 0;
    slots_release();
    if (rootFd >= 0) {
        ::close(rootFd);
        rootFd = -1;
    }
}

std::uint16_t server_listen_port()
{
    return listenSocket == platform::NO_SOCKET ? 0 : platform::socket_local_port(listenSocket);
}

std::string server_summary()
{
    const std::string address = platform::Endpoint::ipv4(settings.listenAddress, 0).address_text();
    return (address == "0.0.0.0" ? std::string("every local address") : address) + " port " +
           std::to_string(server_listen_port()) + ", " + std::string(session_default_profile().name) + " dialect";
}
