// bench_support: the plumbing both benchmark clients stand on, kept in one
// place so that a figure of one is made with the same calls as a figure of the
// other: --option value parsing, the file descriptor owner, page-aligned
// buffers, deadlines, errno and byte texts, and the loopback socket calls
// (listen, connect, poll, accept, send, sendfile, receive to the end).
// Everything is bounded: sockets by a stall limit, waits by a deadline.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench_support {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t PAGE_SIZE = 4096;
// Longest a single receive or send may stall before a measurement is given up.
constexpr int STALL_SECONDS = 20;
// Sends at most this much per sendfile call (the kernel's own cap).
constexpr std::size_t SENDFILE_MAX = 0x7ffff000;
constexpr double MB = 1e6;

// ---------------------------------------------------------------- options

// The words after the command: pairs of --key value.
class Options {
public:
    bool parse(int argc, char** argv, int first, std::string* error)
    {
        for (int i = first; i < argc; ++i) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
                *error = "expected --option value, got " + key;
                return false;
            }
            values_[key.substr(2)] = argv[++i];
        }
        return true;
    }
    [[nodiscard]] std::string text(const std::string& key, const std::string& fallback = "") const
    {
        auto found = values_.find(key);
        return found == values_.end() ? fallback : found->second;
    }
    [[nodiscard]] bool has(const std::string& key) const { return values_.count(key) != 0; }
    // Sets key as if --key value had come last.
    void set(const std::string& key, const std::string& value) { values_[key] = value; }
    [[nodiscard]] long long number(const std::string& key, long long fallback) const
    {
        auto found = values_.find(key);
        return found == values_.end() ? fallback : std::strtoll(found->second.c_str(), nullptr, 10);
    }
    // The same, held to low..high.
    [[nodiscard]] long long number(const std::string& key, long long fallback, long long low, long long high) const
    {
        return std::clamp(number(key, fallback), low, high);
    }

private:
    std::map<std::string, std::string> values_;
};

// The commands of a client, each taking the options after its name.
using Commands = std::map<std::string, int (*)(const Options&)>;

// The first steps of main for `program COMMAND --key value ...`: the usage on
// standard error (status 2) without a command, on standard output (status 0)
// for --help or help, a complaint (status 2) when the options do not parse.
// The status to end with, or nothing when options holds the command's options.
inline std::optional<int> start_command(int argc, char** argv, const char* program, void (*print_usage)(std::FILE*),
                                        Options* options)
{
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "help") {
        print_usage(stdout);
        return 0;
    }
    std::string error;
    if (!options->parse(argc, argv, 2, &error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 2;
    }
    return std::nullopt;
}

// Runs command from commands; the usage and status 2 for an unknown one.
inline int run_command(const Commands& commands, const std::string& command, const char* program,
                       void (*print_usage)(std::FILE*), const Options& options)
{
    auto found = commands.find(command);
    if (found == commands.end()) {
        std::fprintf(stderr, "%s: unknown command %s\n", program, command.c_str());
        print_usage(stderr);
        return 2;
    }
    return found->second(options);
}

// ---------------------------------------------------------------- handles, buffers, deadlines

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void close()
    {
        if (fd_ >= 0)
            (void)::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// A buffer that starts offset bytes after a page boundary (0: page-aligned).
class PageBuffer {
public:
    explicit PageBuffer(std::size_t size, std::size_t offset = 0)
        : size_(size), base_(static_cast<char*>(std::aligned_alloc(PAGE_SIZE, round_up(size + offset))))
    {
        if (base_ == nullptr)
            std::abort();
        // Touch every page now, not inside a timed part.
        std::memset(base_, 0, round_up(size + offset));
        data_ = base_ + offset;
    }
    ~PageBuffer() { std::free(base_); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    [[nodiscard]] char* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    static std::size_t round_up(std::size_t size) { return (size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE; }
    std::size_t size_;
    char* base_;
    char* data_ = nullptr;
};

struct Deadline {
    Clock::time_point at;
    static Deadline in(double seconds)
    {
        return {Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds))};
    }
    [[nodiscard]] bool passed() const { return Clock::now() >= at; }
    [[nodiscard]] int remaining_ms() const
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
};

// ---------------------------------------------------------------- texts, files, figures

// "what: " and the text of the current errno.
inline std::string errno_text(std::string_view what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// bytes with every control and non-ASCII byte written as \xNN.
inline std::string printable(std::string_view bytes)
{
    std::string shown;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

// The size of a regular file; nothing for anything else or a missing one.
inline std::optional<std::uint64_t> file_size(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// The middle of the values (the mean of the two middle ones for an even
// count); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---------------------------------------------------------------- sockets

inline sockaddr_in ipv4(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    return where;
}

inline sockaddr_in loopback(std::uint16_t port)
{
    return ipv4(INADDR_LOOPBACK, port);
}

inline bool is_loopback(std::uint32_t address)
{
    return (address >> 24) == 127;
}

// Bounds every blocking receive and send on fd.
inline void set_stall_limit(int fd)
{
    timeval limit{STALL_SECONDS, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

inline void set_no_delay(int fd)
{
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listener on 127.0.0.1 and a port the kernel picks.
inline Fd listen_loopback(std::uint16_t* port, std::string* error)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = errno_text("socket");
        return {};
    }
    sockaddr_in where = loopback(0);
    socklen_t length = sizeof where;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        *error = errno_text("listen");
        return {};
    }
    *port = ntohs(where.sin_port);
    return fd;
}

// Connects to a loopback address; anything else is refused before a packet leaves.
inline Fd connect_to(std::uint32_t address, std::uint16_t port, std::string* error)
{
    if (!is_loopback(address)) {
        *error = "refusing to connect to a non-loopback address";
        return {};
    }
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = errno_text("socket");
        return {};
    }
    set_stall_limit(fd.get());
    sockaddr_in where = ipv4(address, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        *error = errno_text("connect");
        return {};
    }
    return fd;
}

inline Fd connect_loopback(std::uint16_t port, std::string* error)
{
    return connect_to(INADDR_LOOPBACK, port, error);
}

// Waits until one of fds is readable; its index, or -1 on timeout or failure.
inline int wait_readable(const std::vector<int>& fds, const Deadline& deadline)
{
    std::vector<pollfd> entries;
    for (int fd : fds)
        entries.push_back({fd, POLLIN, 0});
    for (;;) {
        int ready = ::poll(entries.data(), entries.size(), deadline.remaining_ms());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents != 0)
                return static_cast<int>(i);
        }
    }
}

inline Fd accept_one(int listenFd, const Deadline& deadline, std::string* error)
{
    if (wait_readable({listenFd}, deadline) != 0) {
        *error = "no connection came to the listener in time";
        return {};
    }
    Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
        *error = errno_text("accept");
        return {};
    }
    set_stall_limit(fd.get());
    return fd;
}

// Closes fd with a reset (SO_LINGER of 0) instead of an orderly close.
inline void reset_close(Fd& fd)
{
    if (!fd.valid())
        return;
    linger abort{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.close();
}

inline bool send_all(int fd, std::string_view bytes, std::string* error)
{
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            *error = errno_text("send");
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Keeps a transfer to a rate of its own, as a client that limits itself
// does (curl --limit-rate): after each piece it sleeps until the bytes so
// far would have taken at the rate from the start. A rate of 0 never waits.
class RatePacer {
public:
    explicit RatePacer(std::uint64_t rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
    void after(std::uint64_t total) const
    {
        if (rate_ == 0)
            return;
        std::this_thread::sleep_until(
            start_ + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(total) * 1e9 /
                                                                     static_cast<double>(rate_))));
    }

private:
    std::uint64_t rate_;
    std::chrono::steady_clock::time_point start_;
};

// Sends size bytes of file over fd with sendfile, at most unit bytes per
// call, and with a rate, no faster than that (a pause after each call).
inline bool send_file(int fd, int fileFd, std::uint64_t size, std::string* error, std::size_t unit = SENDFILE_MAX,
                      std::uint64_t rate = 0)
{
    const RatePacer pacer(rate);
    off_t offset = 0;
    std::uint64_t left = size;
    while (left > 0) {
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, unit));
        ssize_t sent = ::sendfile(fd, fileFd, &offset, chunk);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            *error = sent == 0 ? "the file ended early" : errno_text("sendfile");
            return false;
        }
        left -= static_cast<std::uint64_t>(sent);
        pacer.after(size - left);
    }
    return true;
}

// Receives into buffer until the peer closes, handing each piece to
// take(bytes, length, offset, error) (false ends the loop); the byte count.
template <typename Take>
bool receive_each(int fd, const PageBuffer& buffer, const Deadline& deadline, std::uint64_t* total,
                  std::string* error, const Take& take)
{
    *total = 0;
    for (;;) {
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = errno_text("receive");
            return false;
        }
        if (got == 0)
            return true;
        if (!take(static_cast<const char*>(buffer.data()), static_cast<std::size_t>(got), *total, error))
            return false;
        *total += static_cast<std::uint64_t>(got);
        if (deadline.passed()) {
            *error = "the transfer took longer than its time limit";
            return false;
        }
    }
}

// Receives until the peer closes; the byte count. When verifyFd is given,
// every received byte is compared with the file at the same offset. With a
// rate, no faster than that (a pause after each receive).
inline bool receive_to_end(int fd, const PageBuffer& buffer, const Deadline& deadline, int verifyFd,
                           std::uint64_t* total, std::string* error, std::uint64_t rate = 0)
{
    std::unique_ptr<PageBuffer> expected;
    if (verifyFd >= 0)
        expected = std::make_unique<PageBuffer>(buffer.size());
    const RatePacer pacer(rate);
    return receive_each(fd, buffer, deadline, total, error,
                        [&](const char* bytes, std::size_t length, std::uint64_t offset, std::string* err) {
                            pacer.after(offset + length);
                            if (!expected)
                                return true;
                            ssize_t read = ::pread(verifyFd, expected->data(), length, static_cast<off_t>(offset));
                            if (read != static_cast<ssize_t>(length) ||
                                std::memcmp(expected->data(), bytes, length) != 0) {
                                *err = "the bytes received differ from the file at offset " + std::to_string(offset);
                                return false;
                            }
                            return true;
                        });
}

// Prints a port on 127.0.0.1 that was free a moment ago; false with the reason
// when no listener could be made.
inline bool print_loopback_port(std::string* error)
{
    std::uint16_t port = 0;
    Fd listener = listen_loopback(&port, error);
    if (!listener.valid())
        return false;
    std::printf("%u\n", port);
    return true;
}

} // namespace bench_support
