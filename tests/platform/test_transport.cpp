// The transport under the sessions' connections, over real loopback TCP
// connections: its waits and what they watch (the control connection's
// hang-up, and its input when asked, as the watched transport reports it),
// the two ways a download reaches the socket, and the end of a stream.
//
// A watched connection is asked for its input, not polled as a socket: the
// record source below takes its socket's bytes in records of RECORD bytes,
// as an encrypted transport does, so that bytes it holds are input while its
// socket is quiet, and part of a record on a readable socket is not.
#include "ftp_test_support.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/transport.h"
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace {

using namespace kt;
using platform::Deadline;
using platform::WaitResult;

// A wait that is meant to end by its deadline is given this long.
constexpr int SHORT_MS = 100;

// One connection over 127.0.0.1: the server's end, non-blocking as a
// session's sockets are, and the client's, blocking.
struct Connection {
    platform::Socket server;
    platform::Socket client;
};

// The socket buffers of a connection made small (bytes), so that a send
// finds it full soon; 0 leaves the kernel's.
Connection connect_loopback(int bufferBytes = 0)
{
    platform::Socket listener = platform::socket_create_tcp(platform::Endpoint::Family::IPv4);
    EXPECT_TRUE(platform::socket_bind(listener.get(), *platform::Endpoint::parse("127.0.0.1", 0)));
    EXPECT_TRUE(platform::socket_listen(listener.get(), 1));
    Connection made;
    made.client = platform::socket_create_tcp(platform::Endpoint::Family::IPv4);
    if (bufferBytes > 0) {
        EXPECT_EQ(::setsockopt(made.client.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes), 0);
    }
    const platform::Endpoint at = *platform::socket_local_endpoint(listener.get());
    EXPECT_EQ(platform::socket_connect(made.client.get(), at, Deadline::after_ms(5000)),
              platform::ConnectResult::Connected);
    EXPECT_TRUE(platform::socket_set_non_blocking(made.client.get(), false));
    made.server = platform::socket_accept(listener.get(), nullptr, true);
    EXPECT_TRUE(made.server.valid());
    if (bufferBytes > 0) {
        EXPECT_EQ(::setsockopt(made.server.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes), 0);
    }
    return made;
}

void send_text(const platform::Socket& socket, const std::string& text)
{
    ASSERT_EQ(::send(socket.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the client end receives until the server's end closes (bounded).
std::string receive_to_end(const platform::Socket& socket)
{
    std::string bytes;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + DEFAULT_TIMEOUT;
    while (std::chrono::steady_clock::now() < until) {
        if (platform::wait_socket(socket.get(), platform::Direction::Read, Deadline::after_ms(1000)) !=
            WaitResult::Ready)
            continue;
        const ssize_t count = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

// A connection that receives in records of RECORD bytes: what its socket
// shows becomes input only once a whole record has come, and is then held
// until it is taken.
class RecordSource final : public platform::InputSource {
public:
    static constexpr std::size_t RECORD = 8;
    explicit RecordSource(platform::SocketHandle socket) : socket_(socket) {}

    [[nodiscard]] platform::SocketHandle socket() const override { return socket_; }
    [[nodiscard]] std::size_t pending() const override { return held_.size(); }
    [[nodiscard]] bool input_ready() override
    {
        char buffer[256];
        for (;;) {
            const std::ptrdiff_t count = platform::socket_receive(socket_, buffer, sizeof buffer);
            if (count == 0)
                return true; // the end, which the next receive tells
            if (count < 0)
                break;
            partial_.append(buffer, static_cast<std::size_t>(count));
        }
        const std::size_t whole = partial_.size() / RECORD * RECORD;
        held_ += partial_.substr(0, whole);
        partial_.erase(0, whole);
        return !held_.empty();
    }

private:
    platform::SocketHandle socket_;
    std::string partial_;
    std::string held_;
};

// What a wait of a data connection's transport ends with, watching a control
// connection.
class Waits : public ::testing::Test {
protected:
    Connection data = connect_loopback();
    Connection control = connect_loopback();
    platform::PlainTransport dataTransport{data.server.get()};
    platform::PlainTransport controlTransport{control.server.get()};
};

TEST_F(Waits, AReadableWaitEndsForBytesAndOtherwiseAtItsDeadline)
{
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(SHORT_MS)), WaitResult::TimedOut);
    send_text(data.client, "x");
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(5000)), WaitResult::Ready);
    std::size_t received = 0;
    char byte = 0;
    EXPECT_EQ(dataTransport.receive_now(&byte, 1, &received), platform::IoResult::Done);
    EXPECT_EQ(byte, 'x');
}

TEST_F(Waits, TheWatchedConnectionsHangUpEndsAWaitAtOnce)
{
    const platform::Watch watch{&controlTransport};
    control.client.close();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(5000), watch), WaitResult::Watched);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
    std::size_t received = 0;
    char buffer[16];
    EXPECT_EQ(dataTransport.receive(buffer, sizeof buffer, &received, Deadline::after_ms(5000), watch),
              platform::IoResult::Watched);
}

TEST_F(Waits, TheWatchedConnectionsInputEndsAWaitOnlyWhenWatched)
{
    send_text(control.client, "STAT\r\n");
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(SHORT_MS), platform::Watch{&controlTransport}),
              WaitResult::TimedOut)
        << "input of a connection watched for its hang-up ended the wait";
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(5000), platform::Watch{&controlTransport, true}),
              WaitResult::WatchedInput);
}

TEST_F(Waits, AWatchedConnectionsInputIsWhatItsTransportCallsInput)
{
    RecordSource records(control.server.get());
    const platform::Watch watch{&records, true};
    // Part of a record makes the socket readable, and is no input yet.
    send_text(control.client, "ABOR");
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(SHORT_MS), watch), WaitResult::TimedOut);
    send_text(control.client, "\r\nST");
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(5000), watch), WaitResult::WatchedInput);
    // A whole record held while the socket is quiet is input at once.
    ASSERT_EQ(records.pending(), RecordSource::RECORD);
    EXPECT_FALSE(platform::socket_peer_closed(control.server.get()));
    EXPECT_EQ(dataTransport.wait_readable(Deadline::after_ms(5000), watch), WaitResult::WatchedInput);
    EXPECT_EQ(platform::wait_socket(data.server.get(), platform::Direction::Write, Deadline::after_ms(5000), watch),
              WaitResult::WatchedInput);
}

TEST_F(Waits, AnEventWaitEndsForItsEventFirstThenForTheWatch)
{
    const std::unique_ptr<platform::Event> event = platform::event_create("event_test");
    ASSERT_NE(event, nullptr);
    const platform::Watch watch{&controlTransport, true};
    EXPECT_EQ(platform::wait_event(*event, Deadline::after_ms(SHORT_MS), watch), WaitResult::TimedOut);
    send_text(control.client, "NOOP\r\n");
    event->set();
    EXPECT_EQ(platform::wait_event(*event, Deadline::after_ms(5000), watch), WaitResult::Ready);
    event->reset();
    EXPECT_EQ(platform::wait_event(*event, Deadline::after_ms(5000), watch), WaitResult::WatchedInput);
    control.client.close();
    EXPECT_EQ(platform::wait_event(*event, Deadline::after_ms(5000), platform::Watch{&controlTransport}),
              WaitResult::Watched);
}

// A pause ends at its deadline, not before, and then only: unless the watch
// ends it first, by input where input is watched and by a hang-up always.
TEST_F(Waits, APauseEndsAtItsDeadlineUnlessTheWatchEndsItFirst)
{
    const auto began = std::chrono::steady_clock::now();
    const Deadline end = Deadline::after_ms(SHORT_MS);
    EXPECT_EQ(platform::wait_pause(end, platform::Watch{&controlTransport, true}), WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now(), end.at());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5000));
    EXPECT_EQ(platform::wait_pause(Deadline::after_ms(0)), WaitResult::TimedOut);
    send_text(control.client, "STAT\r\n");
    EXPECT_EQ(platform::wait_pause(Deadline::after_ms(SHORT_MS), platform::Watch{&controlTransport}),
              WaitResult::TimedOut)
        << "input of a connection watched for its hang-up ended the pause";
    EXPECT_EQ(platform::wait_pause(Deadline::after_ms(5000), platform::Watch{&controlTransport, true}),
              WaitResult::WatchedInput);
    // A pause whose time is up still reports the input waiting.
    EXPECT_EQ(platform::wait_pause(Deadline::after_ms(0), platform::Watch{&controlTransport, true}),
              WaitResult::WatchedInput);
    control.client.close();
    EXPECT_EQ(platform::wait_pause(Deadline::after_ms(5000), platform::Watch{&controlTransport}),
              WaitResult::Watched);
}

TEST_F(Waits, AStreamEndsClosedWhenThePeerClosesAndFailsOnceMarkedBroken)
{
    send_text(data.client, "last");
    data.client.close();
    char buffer[16];
    std::size_t received = 0;
    ASSERT_EQ(dataTransport.receive(buffer, sizeof buffer, &received, Deadline::after_ms(5000)),
              platform::IoResult::Done);
    EXPECT_EQ(std::string(buffer, received), "last");
    EXPECT_EQ(dataTransport.receive(buffer, sizeof buffer, &received, Deadline::after_ms(5000)),
              platform::IoResult::Closed);
    EXPECT_TRUE(dataTransport.peer_closed());

    EXPECT_EQ(controlTransport.handshake(Deadline::after_ms(0), {}), platform::IoResult::Done);
    controlTransport.mark_broken();
    EXPECT_EQ(controlTransport.receive_now(buffer, sizeof buffer, &received), platform::IoResult::Failed);
    EXPECT_EQ(controlTransport.send_all("x", 1, 1000), platform::IoResult::Failed);
}

// Bytes that differ from place to place in the file.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 2166136261u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct SendCase {
    const char* name;
    platform::SendMethod method;
    std::uint64_t offset;
    std::size_t length; // 0: to the end of the file
    friend void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }
};

class FileSends : public ::testing::TestWithParam<SendCase> {
protected:
    static constexpr std::size_t FILE_SIZE = 3u * platform::COPY_BLOCK + 7;
    TempDir dir;
    std::string content = pattern(FILE_SIZE);
    platform::Descriptor root;
    platform::File file;
    // The copy method's buffer: COPY_BLOCK bytes on a page boundary.
    alignas(4096) static inline char copyBuffer[platform::COPY_BLOCK];

    void SetUp() override
    {
        write_file(dir / "file", content);
        root = platform::open_directory(dir.path().c_str());
        file = platform::file_open_read(root.get(), "file");
        ASSERT_TRUE(file.valid());
    }
};

TEST_P(FileSends, SendExactlyTheRangeAsked)
{
    const SendCase& c = GetParam();
    const std::size_t length = c.length != 0 ? c.length : static_cast<std::size_t>(FILE_SIZE - c.offset);
    Connection data = connect_loopback();
    std::future<std::string> received = std::async(std::launch::async, [&] { return receive_to_end(data.client); });
    platform::PlainTransport transport(data.server.get());
    std::size_t sent = 0;
    EXPECT_EQ(transport.send_file(file, c.offset, length, 5000, c.method, copyBuffer, &sent), platform::FileSend::Sent);
    EXPECT_EQ(sent, length);
    data.server.close();
    EXPECT_EQ(received.get(), content.substr(static_cast<std::size_t>(c.offset), length));
}

TEST_P(FileSends, EndWhenTheFileEndsBeforeTheRange)
{
    const SendCase& c = GetParam();
    const std::size_t inFile = static_cast<std::size_t>(FILE_SIZE - c.offset);
    Connection data = connect_loopback();
    std::future<std::string> received = std::async(std::launch::async, [&] { return receive_to_end(data.client); });
    platform::PlainTransport transport(data.server.get());
    std::size_t sent = 0;
    EXPECT_EQ(transport.send_file(file, c.offset, inFile + 1, 5000, c.method, copyBuffer, &sent),
              platform::FileSend::FileEnded);
    EXPECT_EQ(sent, inFile);
    data.server.close();
    EXPECT_EQ(received.get().size(), inFile);
}

TEST_P(FileSends, OnAFullConnectionEndForTheWatchOrTheStallLimit)
{
    const SendCase& c = GetParam();
    // Far more than the small buffers hold, and nobody reads.
    Connection data = connect_loopback(16384);
    Connection control = connect_loopback();
    platform::PlainTransport transport(data.server.get());
    platform::PlainTransport controlTransport(control.server.get());
    std::size_t sent = FILE_SIZE;
    EXPECT_EQ(transport.send_file(file, 0, FILE_SIZE, SHORT_MS, c.method, copyBuffer, &sent,
                                  platform::Watch{&controlTransport, true}),
              platform::FileSend::TimedOut);
    EXPECT_LT(sent, FILE_SIZE);

    send_text(control.client, "ABOR\r\n");
    std::size_t more = FILE_SIZE;
    EXPECT_EQ(transport.send_file(file, sent, FILE_SIZE - sent, 5000, c.method, copyBuffer, &more,
                                  platform::Watch{&controlTransport, true}),
              platform::FileSend::Interrupted);
    EXPECT_LT(more, FILE_SIZE - sent);

    control.client.close();
    EXPECT_EQ(transport.send_file(file, sent, FILE_SIZE - sent, 5000, c.method, copyBuffer, &more,
                                  platform::Watch{&controlTransport}),
              platform::FileSend::ConnectionFailed);
}

INSTANTIATE_TEST_SUITE_P(Table, FileSends,
                         ::testing::Values(SendCase{"SendfileWhole", platform::SendMethod::Sendfile, 0, 0},
                                           SendCase{"SendfileFromAnOffset", platform::SendMethod::Sendfile,
                                                    platform::COPY_BLOCK + 3, 1000},
                                           SendCase{"CopyWhole", platform::SendMethod::Copy, 0, 0},
                                           SendCase{"CopyFromAnOffset", platform::SendMethod::Copy,
                                                    platform::COPY_BLOCK + 3, platform::COPY_BLOCK + 1}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
