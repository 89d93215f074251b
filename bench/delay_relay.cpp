#include "delay_relay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace bench_relay {

using bench_support::Clock;
using bench_support::Deadline;
using bench_support::Fd;

namespace {

// How long one relayed connection may last at most.
constexpr double CONNECTION_SECONDS = 60;

// One direction: the pieces read from one end, each with the time it may go
// on to the other end; an empty piece stands for the reader's orderly close.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<std::pair<Clock::time_point, std::string>> held;
    bool readEnded = false;  // nothing more to read
    bool writeEnded = false; // the close passed on
    bool failed = false;

    void read_some(std::chrono::milliseconds delay)
    {
        char chunk[65536];
        const ssize_t got = ::recv(from, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got < 0) {
            failed = true;
            return;
        }
        held.emplace_back(Clock::now() + delay, std::string(chunk, static_cast<std::size_t>(got)));
        readEnded = got == 0;
    }

    void write_due()
    {
        while (!held.empty() && held.front().first <= Clock::now()) {
            std::string& piece = held.front().second;
            if (piece.empty()) {
                (void)::shutdown(to, SHUT_WR);
                writeEnded = true;
            } else {
                std::string error;
                if (!bench_support::send_all(to, piece, &error)) {
                    failed = true;
                    return;
                }
            }
            held.pop_front();
        }
    }
};

} // namespace

DelayRelay::~DelayRelay()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    for (std::thread& connection : connections_)
        connection.join();
}

bool DelayRelay::start(std::uint16_t serverPort, int delayMs, std::string* error)
{
    listener_ = bench_support::listen_loopback(&port_, error);
    if (!listener_.valid())
        return false;
    serverPort_ = serverPort;
    delayMs_ = delayMs;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void DelayRelay::serve()
{
    while (!stopping_) {
        if (bench_support::wait_readable({listener_.get()}, Deadline::in(0.1)) != 0)
            continue;
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Each connection on a thread of its own: the last one's close may
        // still be held when the next one comes.
        if (client.valid())
            connections_.emplace_back([this, fd = std::move(client)]() mutable { relay(std::move(fd)); });
    }
}

void DelayRelay::relay(Fd client)
{
    std::string error;
    Fd server = bench_support::connect_loopback(serverPort_, &error);
    if (!server.valid())
        return;
    bench_support::set_no_delay(client.get());
    bench_support::set_no_delay(server.get());
    const std::chrono::milliseconds delay(delayMs_);
    Direction up;
    up.from = client.get();
    up.to = server.get();
    Direction down;
    down.from = server.get();
    down.to = client.get();
    const Deadline deadline = Deadline::in(CONNECTION_SECONDS);
    while (!stopping_ && !deadline.passed() && !up.failed && !down.failed && !(up.writeEnded && down.writeEnded)) {
        // Wake for the next piece that falls due, or within 100 ms to see
        // the stop.
        Clock::time_point wake = Clock::now() + std::chrono::milliseconds(100);
        for (const Direction* direction : {&up, &down}) {
            if (!direction->held.empty())
                wake = std::min(wake, direction->held.front().first);
        }
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        pollfd entries[2] = {{up.from, static_cast<short>(up.readEnded ? 0 : POLLIN), 0},
                             {down.from, static_cast<short>(down.readEnded ? 0 : POLLIN), 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::max<long long>(waitMs, 0)));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0) {
            if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                up.read_some(delay);
            if ((entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                down.read_some(delay);
        }
        up.write_due();
        down.write_due();
    }
}

} // namespace bench_relay
