// Connections waiting for their PROXY header, on the main thread.
#include "server/proxy_wait.h"

#include "log/log.h"
#include "platform/deadline.h"
#include "platform/main_thread.h"
#include "platform/notify.h"
#include "server/refusals.h"
#include "session/proxy_header.h"
#include "session/slots.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using TimePoint = platform::SteadyClock::time_point;

struct HeaderWait {
    platform::Socket socket; // invalid while the entry is free
    platform::Endpoint proxy;
    TimePoint ends{};
    ProxyHeaderReader reader;
};

std::array<HeaderWait, PROXY_WAITS_MAX> waits;
std::atomic<int> waiting{0};
platform::Window* notifyWindow = nullptr;
std::chrono::seconds waitLength{PROXY_WAIT_UNLIMITED_LOGIN_SECONDS};
// Counts the starts and stops, so that a timer of an earlier run does nothing.
unsigned run = 0;
bool timerSet = false;

// Ends a wait that brought no header: logged (at most once a second for the
// proxy's address), then closed without a word.
void refuse_wait(HeaderWait& wait, const char* problem)
{
    char line[LOG_LINE_MAX];
    std::snprintf(line, sizeof line, LOG_REFUSED_PROXY_HEADER, wait.proxy.address_text().c_str(), problem);
    refusal_log(Refusal::ProxyHeader, wait.proxy, line);
    // Notifications stop before the descriptor number can be reused.
    (void)platform::async_select(wait.socket.get(), notifyWindow, 0, 0);
    wait.socket.close();
    wait.reader.clear();
    --waiting;
}

void set_timer();

// Ends the waits whose time is up, and sets the timer for the next.
void on_timer(unsigned timerRun)
{
    if (timerRun != run)
        return;
    timerSet = false;
    const TimePoint now = platform::SteadyClock::now();
    const std::string problem = "no PROXY header within " + std::to_string(waitLength.count()) + " s";
    for (HeaderWait& wait : waits) {
        if (wait.socket.valid() && now >= wait.ends)
            refuse_wait(wait, problem.c_str());
    }
    set_timer();
}

// One timer at a time, for the end of the oldest wait.
void set_timer()
{
    if (timerSet || waiting == 0)
        return;
    TimePoint first = TimePoint::max();
    for (const HeaderWait& wait : waits) {
        if (wait.socket.valid() && wait.ends < first)
            first = wait.ends;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - platform::SteadyClock::now()).count();
    timerSet = true;
    const unsigned timerRun = run;
    platform::main_thread_after(left > 0 ? static_cast<int>(left) : 0, [timerRun] { on_timer(timerRun); });
}

HeaderWait* find_wait(platform::SocketHandle fd)
{
    for (HeaderWait& wait : waits) {
        if (wait.socket.valid() && wait.socket.get() == fd)
            return &wait;
    }
    return nullptr;
}

} // namespace

void proxy_waits_start(platform::Window* window, int seconds)
{
    platform::require_main_thread(__func__);
    notifyWindow = window;
    waitLength = std::chrono::seconds(seconds > 0 ? seconds : PROXY_WAIT_UNLIMITED_LOGIN_SECONDS);
    ++run;
    timerSet = false;
}

void proxy_waits_stop()
{
    platform::require_main_thread(__func__);
    for (HeaderWait& wait : waits) {
        if (!wait.socket.valid())
            continue;
        (void)platform::async_select(wait.socket.get(), notifyWindow, 0, 0);
        wait.socket.close();
        wait.reader.clear();
    }
    waiting = 0;
    ++run;
    timerSet = false;
}

void proxy_wait_begin(platform::Socket socket, const platform::Endpoint& proxy)
{
    platform::require_main_thread(__func__);
    HeaderWait* vacant = nullptr;
    for (HeaderWait& wait : waits) {
        if (!wait.socket.valid()) {
            vacant = &wait;
            break;
        }
    }
    if (vacant == nullptr) {
        char line[LOG_LINE_MAX];
        std::snprintf(line, sizeof line, LOG_REFUSED_PROXY_HEADER, proxy.address_text().c_str(),
                      ("too many connections awaiting their PROXY header (" + std::to_string(PROXY_WAITS_MAX) + ")")
                          .c_str());
        refusal_log(Refusal::ProxyHeader, proxy, line);
        platform::socket_shutdown_failok(socket.get());
        return;
    }
    vacant->socket = std::move(socket);
    vacant->proxy = proxy;
    vacant->ends = platform::SteadyClock::now() + waitLength;
    vacant->reader.clear();
    ++waiting;
    // The header may be there already: it is read at the first notification.
    if (!platform::async_select(vacant->socket.get(), notifyWindow, WM_PROXY_HEADER_EVENT,
                                platform::FD_READ | platform::FD_CLOSE)) {
        refuse_wait(*vacant, "its notifications could not be registered");
        return;
    }
    set_timer();
}

std::optional<ProxyArrival> proxy_wait_event(platform::SocketHandle fd)
{
    platform::require_main_thread(__func__);
    HeaderWait* wait = find_wait(fd);
    if (wait == nullptr)
        return std::nullopt;
    ProxyHeader header;
    switch (wait->reader.step(fd, &header)) {
    case ProxyReceive::Pending: return std::nullopt;
    case ProxyReceive::Malformed: refuse_wait(*wait, wait->reader.problem()); return std::nullopt;
    case ProxyReceive::Closed: refuse_wait(*wait, "closed before its PROXY header had ended"); return std::nullopt;
    case ProxyReceive::Done: break;
    }
    // From here on the session's own thread waits for the connection.
    (void)platform::async_select(fd, notifyWindow, 0, 0);
    ProxyArrival arrival;
    arrival.proxy = wait->proxy;
    if (header.local) {
        arrival.client = wait->proxy;
        arrival.reached = platform::socket_local_endpoint(fd).value_or(platform::Endpoint());
    } else {
        arrival.client = header.source;
        arrival.reached = header.destination;
    }
    arrival.socket = std::move(wait->socket);
    wait->reader.clear();
    --waiting;
    return arrival;
}

int proxy_waits_now()
{
    return waiting.load();
}
