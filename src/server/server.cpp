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

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

ServerSettings settings;
platform::Window* mainWindow = nullptr;
std::array<platform::Thread, MAX_SESSIONS> sessionThreads;
bool started = false;

void refuse_connection()
{
    platform::Socket client = platform::socket_accept(listenSocket, nullptr);
    if (!client.valid()) {
        if (!platform::socket_would_block())
            platform::error_box(platform::ERROR_CAPTION, ERROR_ACCEPT);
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

ServerStart server_start(platform::Window* window)
{
    mainWindow = window;
    slots_create(window);
    rootDirectory = settings.root;
    accounts = settings.accounts;
    sessionLimits = settings.limits;
    login_prepare();
    userCount = 0;
    if (rootFd >= 0)
        ::close(rootFd);
    rootFd = ::open(rootDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    platform::main_thread_end_stop();
    started = true;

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
        if (!platform::socket_would_block())
            platform::error_box(platform::ERROR_CAPTION, ERROR_ACCEPT);
        return;
    }
    // A reply must never wait for the client's delayed acknowledgement.
    (void)platform::socket_set_no_delay(client.get());
    // The slot's previous session has ended; collect its thread.
    sessionThreads[static_cast<std::size_t>(i)].join();

    platform::SocketHandle controlSocket = client.release();
    slot_claim(i, controlSocket, clientAddress);
    if (!platform::async_select(controlSocket, mainWindow, WM_SLOT_EVENT_BASE + static_cast<unsigned>(i),
                                platform::FD_READ | platform::FD_CLOSE))
        platform::error_box(platform::ERROR_CAPTION, ERROR_SELECT_SESSION);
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
