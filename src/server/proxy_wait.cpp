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
    // Registered for notifications, and counted among the waits.
    bool waiting = false;
};

std::array<HeaderWait, PROXY_WAITS_MAX> waits;
std::atomic<int> waiting{0};
platform::Window* notifyWindow = nullptr;
std::chrono::seconds waitLength{PROXY_WAIT_UNLIMITED_LOGIN_SECONDS};
// Counts the starts and stops, so that a timer of an earlier run does nothing.
unsigned run = 0;
bool timerSet = false;

// The entry is free again, its socket's notifications cancelled (before the
// descriptor number can be reused) and the socket left to the caller.
void end_wait(HeaderWait& wait)
{
    if (wait.waiting) {
        (void)platform::async_select(wait.socket.get(), notifyWindow, 0, 0);
        wait.waiting = false;
        --waiting;
    }
    wait.reader.clear();
}

// The connection whose header has come, out of its entry.
ProxyArrival arrival_of(HeaderWait& wait, const ProxyHeader& header)
{
    end_wait(wait);
    ProxyArrival arrival;
    arrival.proxy = wait.proxy;
    if (header.local) {
        arrival.client = wait.proxy;
        arrival.reached = platform::socket_local_endpoint(wait.socket.get()).value_or(platform::Endpoint());
    } else {
        arrival.client = header.source;
        arrival.reached = header.destination;
    }
    arrival.socket = std::move(wait.socket);
    return arrival;
}

void refuse_wait(HeaderWait& wait, const char* problem);

// What the bytes that have come make of the wait: the arrival once the
// header is whole; nothing while it is not, or when the wait ended without
// it (logged, at most once a second for the proxy's address, and closed
// without a word).
std::optional<ProxyArrival> take_header(HeaderWait& wait)
{
    ProxyHeader header;
    switch (wait.reader.step(wait.socket.get(), &header)) {
    case ProxyReceive::Pending: return std::nullopt;
    case ProxyReceive::Malformed: refuse_wait(wait, wait.reader.problem()); return std::nullopt;
    case ProxyReceive::Closed: refuse_wait(wait, "closed before its PROXY header had ended"); return std::nullopt;
    case ProxyReceive::Done: break;
    }
    return arrival_of(wait, header);
}

// Ends a wait that brought no header: logged (at most once a second for the
// proxy's address), then closed without a word.
void refuse_wait(HeaderWait& wait, const char* problem)
{
    char line[LOG_LINE_MAX];
    std::snprintf(line, sizeof line, LOG_REFUSED_PROXY_HEADER, wait.proxy.address_text().c_str(), problem);
    refusal_log(Refusal::ProxyHeader, wait.proxy, line);
    end_wait(wait);
    wait.socket.close();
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
        if (wait.waiting && now >= wait.ends)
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
        if (wait.waiting && wait.ends < first)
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
        end_wait(wait);
        wait.socket.close();
    }
    ++run;
    timerSet = false;
}

std::optional<ProxyArrival> proxy_wait_begin(platform::Socket socket, const platform::Endpoint& proxy)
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
        return std::nullopt;
    }
    vacant->socket = std::move(socket);
    vacant->proxy = proxy;
    vacant->reader.clear();
    // A balancer sends its header with the connection, so it has most often
    // come by the accept: then it is taken at once, with no notifier.
    std::optional<ProxyArrival> arrival = take_header(*vacant);
    if (arrival || !vacant->socket.valid())
        return arrival;
    vacant->ends = platform::SteadyClock::now() + waitLength;
    vacant->waiting = true;
    ++waiting;
    if (!platform::async_select(vacant->socket.get(), notifyWindow, WM_PROXY_HEADER_EVENT,
                                platform::FD_READ | platform::FD_CLOSE)) {
        refuse_wait(*vacant, "its notifications could not be registered");
        return std::nullopt;
    }
    set_timer();
    return std::nullopt;
}

std::optional<ProxyArrival> proxy_wait_event(platform::SocketHandle fd)
{
    platform::require_main_thread(__func__);
    HeaderWait* wait = find_wait(fd);
    if (wait == nullptr || !wait->waiting)
        return std::nullopt;
    return take_header(*wait);
}

int proxy_waits_now()
{
    return waiting.load();
}
