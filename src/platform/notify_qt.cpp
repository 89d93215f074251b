// Socket notifications on Qt's event loop. Each registered socket gets a read
// notifier (for FD_ACCEPT, FD_READ and FD_CLOSE) and a write notifier (for
// FD_WRITE). Qt's notifiers are level-triggered; the one-shot rules of the
// notifications are kept here: a read notifier is switched off once it has
// reported and back on by the next receive, a write notifier once it has
// reported and back on by a send that found the socket full.
#include "platform/notify.h"

#include "platform/main_thread.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unordered_map>

namespace platform {

namespace {

struct Registration {
    Window* window = nullptr;
    unsigned message = 0;
    unsigned events = 0;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
    bool closeReported = false;
};

// Main thread only.
std::unordered_map<SocketHandle, Registration> gRegistrations;

// Which descriptors are registered, readable from any thread, so that a
// receive on an unregistered socket (a data connection) costs no main-thread
// round trip. Descriptors beyond the table are always treated as registered.
// Room for every descriptor a full slot table opens (several per session),
// one byte each.
constexpr int KNOWN_FDS = 65536;
std::array<std::atomic<bool>, KNOWN_FDS> gKnown{};

void mark_known(SocketHandle fd, bool known)
{
    if (fd >= 0 && fd < KNOWN_FDS)
        gKnown[static_cast<std::size_t>(fd)].store(known, std::memory_order_relaxed);
}

bool maybe_known(SocketHandle fd)
{
    return fd >= KNOWN_FDS || (fd >= 0 && gKnown[static_cast<std::size_t>(fd)].load(std::memory_order_relaxed));
}

// Not checked for its dynamic type under the sanitizer: the accept pause
// drops the listener's notifier while the process is out of descriptors,
// and the check of a type it has not cached probes memory through a pipe,
// which then fails and reports a notifier of ours as a foreign object.
__attribute__((no_sanitize("vptr"))) void drop_notifier(QSocketNotifier*& notifier)
{
    if (notifier != nullptr) {
        notifier->setEnabled(false);
        // It may be the very notifier whose signal is being delivered.
        notifier->deleteLater();
        notifier = nullptr;
    }
}

void deliver(Window* window, unsigned message, SocketHandle fd, unsigned eventCode)
{
    if (window != nullptr && window->proc != nullptr)
        window->proc(window, message, static_cast<std::uintptr_t>(fd), make_event_param(eventCode));
}

void cancel(SocketHandle fd)
{
    auto found = gRegistrations.find(fd);
    if (found == gRegistrations.end())
        return;
    drop_notifier(found->second.reader);
    drop_notifier(found->second.writer);
    gRegistrations.erase(found);
    mark_known(fd, false);
}

void on_readable(SocketHandle fd)
{
    auto found = gRegistrations.find(fd);
    if (found == gRegistrations.end())
        return;
    Registration& entry = found->second;
    Window* window = entry.window;
    const unsigned message = entry.message;
    if ((entry.events & FD_ACCEPT) != 0) {
        deliver(window, message, fd, FD_ACCEPT);
        return;
    }
    char probe;
    ssize_t peeked = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    entry.reader->setEnabled(false);
    if (peeked > 0) {
        if ((entry.events & FD_READ) != 0)
            deliver(window, message, fd, FD_READ);
        return;
    }
    // End of stream or a failed connection: reported once.
    if (entry.closeReported)
        return;
    entry.closeReported = true;
    if ((entry.events & FD_CLOSE) != 0)
        deliver(window, message, fd, FD_CLOSE);
}

void on_writable(SocketHandle fd)
{
    auto found = gRegistrations.find(fd);
    if (found == gRegistrations.end())
        return;
    found->second.writer->setEnabled(false);
    deliver(found->second.window, found->second.message, fd, FD_WRITE);
}

bool can_write_now(SocketHandle fd)
{
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

// A registered socket never blocks. Set here rather than through the socket
// calls, which re-arm the notifications and so stand on this file.
bool make_non_blocking(SocketHandle fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Makes the registration; returns true when an FD_WRITE is due at once.
bool register_socket(SocketHandle fd, Window* window, unsigned message, unsigned events, bool* ok)
{
    require_main_thread(__func__);
    cancel(fd);
    *ok = true;
    if (events == 0)
        return false;
    if (!make_non_blocking(fd)) {
        *ok = false;
        return false;
    }
    Registration entry;
    entry.window = window;
    entry.message = message;
    entry.events = events;
    bool writeDue = false;
    if ((events & (FD_ACCEPT | FD_READ | FD_CLOSE)) != 0) {
        entry.reader = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(entry.reader, &QSocketNotifier::activated, [fd] { on_readable(fd); });
    }
    if ((events & FD_WRITE) != 0) {
        entry.writer = new QSocketNotifier(fd, QSocketNotifier::Write);
        QObject::connect(entry.writer, &QSocketNotifier::activated, [fd] { on_writable(fd); });
        writeDue = can_write_now(fd);
        // Reported at once below; the notifier waits for the next time the
        // socket is full.
        entry.writer->setEnabled(!writeDue);
    }
    gRegistrations.emplace(fd, entry);
    mark_known(fd, true);
    return writeDue;
}

void rearm(SocketHandle fd)
{
    auto found = gRegistrations.find(fd);
    if (found == gRegistrations.end())
        return;
    Registration& entry = found->second;
    if (entry.reader != nullptr && !entry.closeReported)
        entry.reader->setEnabled(true);
    if (entry.writer != nullptr)
        entry.writer->setEnabled(true);
}

} // namespace

bool async_select(SocketHandle fd, Window* window, unsigned message, unsigned events)
{
    if (fd == NO_SOCKET)
        return false;
    if (on_main_thread()) {
        bool ok = false;
        if (register_socket(fd, window, message, events, &ok)) {
            // The caller is inside a message handler of its own: report
            // after it has returned.
            main_thread_post([fd] {
                auto found = gRegistrations.find(fd);
                if (found != gRegistrations.end())
                    deliver(found->second.window, found->second.message, fd, FD_WRITE);
            });
        }
        return ok;
    }
    // Cancelling what was never registered (a session's control connection,
    // which its own thread waits for) needs no trip to the main thread. A
    // registration made by this thread has been made by now: it waited for it.
    if (events == 0 && !maybe_known(fd))
        return true;
    auto ok = std::make_shared<bool>(false);
    bool ran = main_thread_call([fd, window, message, events, ok] {
        bool registered = false;
        bool writeDue = register_socket(fd, window, message, events, &registered);
        *ok = registered;
        if (writeDue)
            deliver(window, message, fd, FD_WRITE);
    });
    return ran && *ok;
}

void async_select_rearm(SocketHandle fd)
{
    if (!maybe_known(fd))
        return;
    if (on_main_thread())
        rearm(fd);
    else
        main_thread_post([fd] { rearm(fd); });
}

void async_select_cancel_all()
{
    require_main_thread(__func__);
    for (auto& [fd, entry] : gRegistrations) {
        drop_notifier(entry.reader);
        drop_notifier(entry.writer);
        mark_known(fd, false);
    }
    gRegistrations.clear();
}

} // namespace platform
