// Socket notifications as window messages, on Winsock's own WSAAsyncSelect:
// every registered socket reports to the main thread's hidden window with
// one message, and the registration table (main thread only) turns it into
// the registering window's own message. Winsock keeps the one-shot rules
// itself: FD_READ and FD_ACCEPT fire again after the next recv or accept,
// FD_WRITE after a send that found the socket full, FD_CLOSE once.
#include "platform/notify.h"

#include "platform/main_thread.h"
#include "platform/win32/main_thread_win32.h"

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <unordered_map>

namespace platform {

namespace {

static_assert(FD_READ == 1 && FD_WRITE == 2 && FD_ACCEPT == 8 && FD_CONNECT == 16 && FD_CLOSE == 32,
              "the notification codes are Winsock's own");

struct Registration {
    Window* window = nullptr;
    unsigned message = 0;
};

// Main thread only.
std::unordered_map<SocketHandle, Registration> gRegistrations;

void on_notification(std::uintptr_t wParam, std::intptr_t lParam)
{
    const auto fd = static_cast<SocketHandle>(wParam);
    auto found = gRegistrations.find(fd);
    // A notification already on its way when the socket was cancelled.
    if (found == gRegistrations.end())
        return;
    Window* window = found->second.window;
    if (window != nullptr && window->proc != nullptr) {
        const auto eventCode = static_cast<unsigned>(WSAGETSELECTEVENT(lParam));
        const auto errorCode = static_cast<unsigned>(WSAGETSELECTERROR(lParam));
        window->proc(window, found->second.message, wParam, make_event_param(eventCode, errorCode));
    }
}

bool register_socket(SocketHandle fd, Window* window, unsigned message, unsigned events)
{
    require_main_thread(__func__);
    win32::set_socket_notify_handler(on_notification);
    auto* hidden = static_cast<HWND>(win32::main_window_handle());
    if (hidden == nullptr)
        return false;
    gRegistrations.erase(fd);
    if (events == 0) {
        // Cancels; the socket stays non-blocking, as after any registration.
        (void)::WSAAsyncSelect(static_cast<SOCKET>(fd), hidden, 0, 0);
        return true;
    }
    gRegistrations[fd] = Registration{window, message};
    if (::WSAAsyncSelect(static_cast<SOCKET>(fd), hidden, win32::SOCKET_NOTIFY_MESSAGE, static_cast<long>(events)) !=
        0) {
        gRegistrations.erase(fd);
        return false;
    }
    return true;
}

} // namespace

bool async_select(SocketHandle fd, Window* window, unsigned message, unsigned events)
{
    if (fd == NO_SOCKET)
        return false;
    if (on_main_thread())
        return register_socket(fd, window, message, events);
    auto ok = std::make_shared<bool>(false);
    const bool ran = main_thread_call([fd, window, message, events, ok] {
        *ok = register_socket(fd, window, message, events);
    });
    return ran && *ok;
}

void async_select_rearm(SocketHandle)
{
    // Winsock re-enables the notifications itself on the next recv, accept
    // or send that finds the socket full.
}

void async_select_cancel_all()
{
    require_main_thread(__func__);
    auto* hidden = static_cast<HWND>(win32::main_window_handle());
    for (auto& [fd, entry] : gRegistrations)
        (void)::WSAAsyncSelect(static_cast<SOCKET>(fd), hidden, 0, 0);
    gRegistrations.clear();
}

} // namespace platform
