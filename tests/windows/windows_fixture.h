// What the Windows tests share: bounded waits, UTF-16 to UTF-8, a loopback
// FTP client of the classic dialect, free ports, password hashes at the
// server's own cost and paths as the settings write them.
#pragma once

#include "platform_fixture.h"

#include "platform/socket.h"
#include "platform/wait.h"

#include <sodium.h>

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace wt {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait here is bounded by this, far beyond what the program takes.
constexpr auto LIMIT = 20s;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = LIMIT)
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline std::string narrow(std::wstring_view text)
{
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    (void)::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr,
                                nullptr);
    return out;
}

// A line-at-a-time FTP client of the classic dialect (replies end in LF CR).
class Client {
public:
    bool connect(int port)
    {
        socket_ = platform::socket_create_tcp_non_blocking(platform::Endpoint::Family::IPv4);
        return socket_.valid() &&
               platform::socket_connect(socket_.get(), *platform::Endpoint::parse("127.0.0.1",
                                                                                  static_cast<std::uint16_t>(port)),
                                        platform::Deadline::after_ms(5000)) == platform::ConnectResult::Connected;
    }
    // One reply: up to its LF CR; empty when none comes in time.
    std::string reply(std::chrono::milliseconds limit = 10s)
    {
        const platform::Deadline deadline = platform::Deadline::after_ms(static_cast<int>(limit.count()));
        for (;;) {
            const std::size_t end = buffer_.find("\n\r");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end + 2);
                buffer_.erase(0, end + 2);
                return line;
            }
            if (platform::wait_socket(socket_.get(), platform::Direction::Read, deadline) !=
                platform::WaitResult::Ready)
                return {};
            char bytes[4096];
            const std::ptrdiff_t got = platform::socket_receive(socket_.get(), bytes, sizeof bytes);
            if (got <= 0 && !(got < 0 && platform::socket_would_block()))
                return {};
            if (got > 0)
                buffer_.append(bytes, static_cast<std::size_t>(got));
        }
    }
    bool send(const std::string& text)
    {
        return platform::socket_send_all(socket_.get(), text.data(), text.size(), 5000) == platform::SendResult::Sent;
    }
    std::string command(const std::string& line) { return send(line + "\r\n") ? reply() : std::string(); }
    bool login()
    {
        return command("USER bob").rfind("331 ", 0) == 0 && command("PASS secret").rfind("230 ", 0) == 0;
    }
    bool closed_by_peer()
    {
        const platform::Deadline deadline = platform::Deadline::after_ms(10000);
        for (;;) {
            if (platform::wait_socket(socket_.get(), platform::Direction::Read, deadline) !=
                platform::WaitResult::Ready)
                return false;
            char bytes[256];
            const std::ptrdiff_t got = platform::socket_receive(socket_.get(), bytes, sizeof bytes);
            if (got == 0)
                return true;
            if (got < 0 && !platform::socket_would_block())
                return true;
        }
    }

private:
    platform::Socket socket_;
    std::string buffer_;
};

// A port nothing listens on right now.
inline int free_port()
{
    platform::Socket probe = platform::socket_create_tcp();
    if (!platform::socket_bind(probe.get(), *platform::Endpoint::parse("127.0.0.1", 0)))
        return 0;
    return platform::socket_local_port(probe.get());
}

inline std::string hash_of(const std::string& password)
{
    if (sodium_init() < 0)
        return {};
    char hash[crypto_pwhash_STRBYTES];
    // The server's own cost (session/password_cost.h): it refuses cheaper ones.
    if (crypto_pwhash_str_alg(hash, password.c_str(), password.size(), 2, 19u * 1024u * 1024u,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};
    return hash;
}

// A path as the settings write it: UTF-8, with "/" between its parts.
inline std::string generic_text(const pt::fs::path& path)
{
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

} // namespace wt
