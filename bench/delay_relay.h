// delay_relay: a loopback relay that holds every piece it carries for a
// fixed time in each direction, so that a conversation's round trips become
// visible in its duration: what takes n round trips over the relay takes
// n times twice the delay longer than it takes directly. The benchmark counts
// a login's round trips with it (kavlune_peer_bench login-trips).
//
// It relays every connection it accepts, each on a thread of its own, to one
// server port on 127.0.0.1; an orderly close is passed on (after the delay) as a
// half-close. Every wait is bounded (each connection by a time limit, the
// thread's end by the destructor).
#pragma once

#include "bench_support.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench_relay {

class DelayRelay {
public:
    DelayRelay() = default;
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // Listens on a free port of 127.0.0.1 and relays each connection to
    // serverPort, holding each piece for delayMs in each direction; false
    // with the reason.
    bool start(std::uint16_t serverPort, int delayMs, std::string* error);
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    void serve();
    void relay(bench_support::Fd client);

    bench_support::Fd listener_;
    std::uint16_t port_ = 0;
    std::uint16_t serverPort_ = 0;
    int delayMs_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> connections_; // joined by the destructor
};

} // namespace bench_relay
