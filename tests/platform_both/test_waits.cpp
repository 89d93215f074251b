// Sockets, waits and the main thread's loop through the platform layer
// itself, on both sides, over loopback: connects that are made, refused or
// watched; waits that end on data, on a hang-up, on the event or on the
// deadline (and not on data where only a hang-up counts); pauses that end
// at their deadline or on the watched connection; main-thread jobs
// and socket notifications delivered as window messages on the main thread.
#include "platform_fixture.h"

#include "platform/event.h"
#include "platform/main_thread.h"
#include "platform/notify.h"
#include "platform/socket.h"
#include "platform/transport.h"
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every wait here is bounded by this, far beyond what loopback takes.
constexpr int LIMIT_MS = 5000;

struct Pair {
    platform::Socket listener;
    platform::Socket client;
    platform::Socket server;
};

// A listener on loopback of the family, a client connected to it, and the
// accepted end.
Pair connected_pair(platform::Endpoint::Family family)
{
    Pair pair;
    const char* loopback = family == platform::Endpoint::Family::IPv4 ? "127.0.0.1" : "::1";
    pair.listener = platform::socket_create_tcp(family);
    EXPECT_TRUE(pair.listener.valid());
    const platform::Endpoint any = *platform::Endpoint::parse(loopback, 0);
    EXPECT_TRUE(platform::socket_bind(pair.listener.get(), any));
    EXPECT_TRUE(platform::socket_listen(pair.listener.get(), 4));
    const std::uint16_t port = platform::socket_local_port(pair.listener.get());
    EXPECT_NE(port, 0);
    pair.client = platform::socket_create_tcp_non_blocking(family);
    EXPECT_EQ(platform::socket_connect(pair.client.get(), any.with_port(port), platform::Deadline::after_ms(LIMIT_MS)),
              platform::ConnectResult::Connected);
    EXPECT_EQ(
        platform::wait_socket(pair.listener.get(), platform::Direction::Read, platform::Deadline::after_ms(LIMIT_MS)),
        platform::WaitResult::Ready);
    platform::Endpoint peer;
    pair.server = platform::socket_accept(pair.listener.get(), &peer, true);
    EXPECT_TRUE(pair.server.valid());
    EXPECT_TRUE(peer.same_host(any));
    return pair;
}

// Linux reports a peer's hang-up at once, whatever it sent before that is
// still unread (POLLRDHUP). Winsock reports it (POLLHUP, FD_CLOSE) only once
// those bytes have been read, so on Windows the test reads them first.
void read_what_windows_holds_back(platform::SocketHandle socket)
{
    if (!pt::ON_WINDOWS)
        return;
    char buffer[64];
    ASSERT_EQ(platform::wait_socket(socket, platform::Direction::Read, platform::Deadline::after_ms(LIMIT_MS)),
              platform::WaitResult::Ready);
    EXPECT_GT(platform::socket_receive(socket, buffer, sizeof buffer), 0);
}

class Waits : public ::testing::TestWithParam<platform::Endpoint::Family> {};

TEST_P(Waits, BytesTravelBothWaysAndTheEndIsSeen)
{
    Pair pair = connected_pair(GetParam());
    ASSERT_EQ(platform::socket_send_all(pair.client.get(), "hello", 5, LIMIT_MS), platform::SendResult::Sent);
    ASSERT_EQ(platform::wait_socket(pair.server.get(), platform::Direction::Read, platform::Deadline::after_ms(LIMIT_MS)),
              platform::WaitResult::Ready);
    char buffer[16] = {};
    EXPECT_EQ(platform::socket_receive(pair.server.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(platform::socket_receive(pair.server.get(), buffer, sizeof buffer), -1);
    EXPECT_TRUE(platform::socket_would_block()) << "nothing more yet, on a non-blocking socket";
    EXPECT_FALSE(platform::socket_peer_closed(pair.server.get()));
    pair.client.close();
    ASSERT_EQ(platform::wait_socket(pair.server.get(), platform::Direction::Read, platform::Deadline::after_ms(LIMIT_MS)),
              platform::WaitResult::Ready);
    EXPECT_EQ(platform::socket_receive(pair.server.get(), buffer, sizeof buffer), 0) << "the orderly end";
    EXPECT_TRUE(platform::socket_peer_closed(pair.server.get()));
}

// A peer that resets the connection (a client killed, SO_LINGER 0) is a
// failed receive, never the orderly end of the stream: an upload must not
// take what arrived for the whole file.
TEST_P(Waits, AResetIsAFailureNotTheEnd)
{
    if (pt::under_wine())
        GTEST_SKIP() << "Wine hands a Windows program what arrived before a reset and then the orderly end of "
                        "the stream; Windows itself reports WSAECONNRESET, as Linux reports ECONNRESET";
    Pair pair = connected_pair(GetParam());
    ASSERT_EQ(platform::socket_send_all(pair.client.get(), "part", 4, LIMIT_MS), platform::SendResult::Sent);
    ASSERT_TRUE(pt::reset_on_close(pair.client.get()));
    pair.client.close();
    char buffer[16];
    long long received = 0;
    long long got = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(platform::wait_socket(pair.server.get(), platform::Direction::Read,
                                        platform::Deadline::after_ms(LIMIT_MS)),
                  platform::WaitResult::Ready);
        got = platform::socket_receive(pair.server.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        received += got;
    }
    EXPECT_LE(received, 4);
    EXPECT_EQ(got, -1) << "a reset read as the end of the stream";
    EXPECT_FALSE(platform::socket_would_block());
}

TEST_P(Waits, AWaitEndsOnItsDeadlineOrOnTheWatchedHangUp)
{
    Pair data = connected_pair(GetParam());
    Pair control = connected_pair(GetParam());
    platform::PlainTransport watched(control.server.get());
    const platform::Watch hangUp{&watched};
    const platform::Watch input{&watched, true};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_socket(data.server.get(), platform::Direction::Read, platform::Deadline::after_ms(100),
                                    hangUp),
              platform::WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // Bytes on the watched connection do not end a wait that watches for a hang-up only.
    ASSERT_EQ(platform::socket_send_all(control.client.get(), "NOOP\r\n", 6, LIMIT_MS), platform::SendResult::Sent);
    EXPECT_EQ(platform::wait_socket(data.server.get(), platform::Direction::Read, platform::Deadline::after_ms(200),
                                    hangUp),
              platform::WaitResult::TimedOut);
    EXPECT_EQ(platform::wait_socket(data.server.get(), platform::Direction::Read,
                                    platform::Deadline::after_ms(LIMIT_MS), input),
              platform::WaitResult::WatchedInput);
    control.client.close();
    read_what_windows_holds_back(control.server.get());
    EXPECT_EQ(platform::wait_socket(data.server.get(), platform::Direction::Read,
                                    platform::Deadline::after_ms(LIMIT_MS), hangUp),
              platform::WaitResult::Watched);
}

// A pause runs to its deadline (nothing watched, or a watched connection
// that stays quiet) unless the watch ends it first: by input where input is
// watched, by a hang-up always.
TEST_P(Waits, APauseEndsAtItsDeadlineUnlessTheWatchEndsIt)
{
    Pair control = connected_pair(GetParam());
    platform::PlainTransport watched(control.server.get());
    const platform::Watch hangUp{&watched};
    const platform::Watch input{&watched, true};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_pause(platform::Deadline::after_ms(150)), platform::WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_pause(platform::Deadline::after_ms(150), input), platform::WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    EXPECT_EQ(platform::wait_pause(platform::Deadline::after_ms(0), input), platform::WaitResult::TimedOut);
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        (void)platform::socket_send_all(control.client.get(), "STAT\r\n", 6, LIMIT_MS);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_pause(platform::Deadline::after_ms(LIMIT_MS), input), platform::WaitResult::WatchedInput);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LIMIT_MS - 1000));
    sender.join();
    // Input does not end a pause that watches for a hang-up only.
    EXPECT_EQ(platform::wait_pause(platform::Deadline::after_ms(150), hangUp), platform::WaitResult::TimedOut);
    control.client.close();
    read_what_windows_holds_back(control.server.get());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_pause(platform::Deadline::after_ms(LIMIT_MS), hangUp), platform::WaitResult::Watched);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LIMIT_MS - 1000));
}

TEST_P(Waits, AConnectToAClosedPortFailsWithoutWaitingForItsDeadline)
{
    const char* loopback = GetParam() == platform::Endpoint::Family::IPv4 ? "127.0.0.1" : "::1";
    std::uint16_t port = 0;
    {
        platform::Socket probe = platform::socket_create_tcp(GetParam());
        ASSERT_TRUE(platform::socket_bind(probe.get(), *platform::Endpoint::parse(loopback, 0)));
        port = platform::socket_local_port(probe.get());
    }
    platform::Socket client = platform::socket_create_tcp_non_blocking(GetParam());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::socket_connect(client.get(), *platform::Endpoint::parse(loopback, port),
                                       platform::Deadline::after_ms(LIMIT_MS)),
              platform::ConnectResult::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LIMIT_MS - 1000));
}

TEST_P(Waits, AnEventWaitEndsOnTheEventOnBytesOrOnAHangUp)
{
    Pair control = connected_pair(GetParam());
    platform::PlainTransport watched(control.server.get());
    const platform::Watch hangUp{&watched};
    const platform::Watch input{&watched, true};
    const std::unique_ptr<platform::Event> event = platform::event_create("event_0");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(platform::wait_event(*event, platform::Deadline::after_ms(100), input), platform::WaitResult::TimedOut);
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        event->set();
    });
    EXPECT_EQ(platform::wait_event(*event, platform::Deadline::after_ms(LIMIT_MS), input), platform::WaitResult::Ready);
    setter.join();
    EXPECT_TRUE(event->is_set()) << "a manual-reset event stays set";
    event->reset();
    EXPECT_FALSE(event->is_set());
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        (void)platform::socket_send_all(control.client.get(), "USER x\r\n", 8, LIMIT_MS);
    });
    EXPECT_EQ(platform::wait_event(*event, platform::Deadline::after_ms(LIMIT_MS), input),
              platform::WaitResult::WatchedInput);
    sender.join();
    EXPECT_FALSE(event->is_set());
    // Unread bytes do not end a wait for the hang-up; the hang-up does.
    EXPECT_EQ(platform::wait_event(*event, platform::Deadline::after_ms(150), hangUp), platform::WaitResult::TimedOut);
    control.client.close();
    read_what_windows_holds_back(control.server.get());
    EXPECT_EQ(platform::wait_event(*event, platform::Deadline::after_ms(LIMIT_MS), hangUp),
              platform::WaitResult::Watched);
    event->set();
    EXPECT_EQ(platform::wait_event(*event, platform::Deadline::after_ms(LIMIT_MS), hangUp),
              platform::WaitResult::Ready)
        << "the event wins when both are there";
}

INSTANTIATE_TEST_SUITE_P(Families, Waits,
                         ::testing::Values(platform::Endpoint::Family::IPv4, platform::Endpoint::Family::IPv6),
                         [](const auto& testInfo) {
                             return std::string(testInfo.param == platform::Endpoint::Family::IPv4 ? "IPv4" : "IPv6");
                         });

// The main thread's loop: jobs from other threads run on it, socket
// notifications reach a window's procedure on it, and the loop ends with
// the code it is given.
struct Seen {
    std::vector<unsigned> events;
    bool onMainThread = true;
    platform::SocketHandle listener = platform::NO_SOCKET;
};

long record(platform::Window* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    auto* seen = static_cast<Seen*>(window->owner);
    seen->onMainThread = seen->onMainThread && platform::on_main_thread();
    if (message == platform::WM_USER + 10 && static_cast<platform::SocketHandle>(wParam) == seen->listener) {
        seen->events.push_back(platform::event_code_of(lParam));
        platform::Endpoint peer;
        platform::Socket accepted = platform::socket_accept(seen->listener, &peer);
        (void)platform::async_select(seen->listener, window, 0, 0);
        platform::main_loop_quit(7);
    }
    return 0;
}

TEST(MainLoop, RunsJobsAndDeliversNotificationsOnTheMainThread)
{
    int argc = 1;
    char name[] = "kavlune_platform_tests";
    char* argv[] = {name, nullptr};
    platform::MainLoop loop(argc, argv);
    platform::main_thread_init();
    ASSERT_TRUE(platform::on_main_thread());

    platform::Socket listener = platform::socket_create_tcp();
    ASSERT_TRUE(platform::socket_bind(listener.get(), *platform::Endpoint::parse("127.0.0.1", 0)));
    ASSERT_TRUE(platform::socket_listen(listener.get(), 4));
    const std::uint16_t port = platform::socket_local_port(listener.get());
    Seen seen;
    seen.listener = listener.get();
    platform::Window window{record, &seen};

    std::atomic<bool> jobOnMain{false};
    platform::Socket client;
    std::thread other([&] {
        // A registration from another thread is carried out on the main
        // thread and waited for.
        EXPECT_TRUE(platform::async_select(listener.get(), &window, platform::WM_USER + 10, platform::FD_ACCEPT));
        EXPECT_TRUE(platform::main_thread_call([&] { jobOnMain = platform::on_main_thread(); }));
        client = platform::socket_create_tcp_non_blocking(platform::Endpoint::Family::IPv4);
        EXPECT_EQ(platform::socket_connect(client.get(), *platform::Endpoint::parse("127.0.0.1", port),
                                           platform::Deadline::after_ms(LIMIT_MS)),
                  platform::ConnectResult::Connected);
    });
    // Bounded: a loop that nothing ends stops the test here.
    std::atomic<bool> ended{false};
    std::thread guard([&] {
        for (int i = 0; i < LIMIT_MS / 10 && !ended; ++i)
            std::this_thread::sleep_for(10ms);
        if (!ended)
            platform::main_thread_post_always([] { platform::main_loop_quit(99); });
    });
    const int code = loop.run();
    ended = true;
    other.join();
    guard.join();
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(jobOnMain.load());
    EXPECT_TRUE(seen.onMainThread);
    EXPECT_EQ(seen.events, (std::vector<unsigned>{platform::FD_ACCEPT}));
}

} // namespace
