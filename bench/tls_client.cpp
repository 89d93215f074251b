#include "tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bench_tls {

using bench_support::Clock;
using bench_support::Fd;
using bench_support::Seconds;

struct SessionData {
    SSL_SESSION* session = nullptr;
    ~SessionData() { SSL_SESSION_free(session); }
};

namespace {

std::string library_reason(const char* what)
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    std::string text = what;
    if (last != 0) {
        const char* reason = ERR_reason_error_string(last);
        text += std::string(": ") + (reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(last)));
    } else if (errno != 0) {
        text += std::string(": ") + std::strerror(errno);
    }
    return text;
}

// The key exchange groups the client offers, in its order: the library's
// own default list, as a client on a machine without a policy of its own
// offers them (and the everyday clients do: X25519 first). A machine whose
// openssl.cnf puts P-384 first would otherwise make every handshake of the
// benchmark cost two P-384 operations on each side.
constexpr const char* CLIENT_GROUPS = "x25519:secp256r1:x448:secp521r1:secp384r1";

// One client context for the process: TLS 1.2 and 1.3, the library's
// default suites and groups, no certificate check.
SSL_CTX* client_context()
{
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made != nullptr) {
            SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
            SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
            SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            (void)SSL_CTX_set1_groups_list(made, CLIENT_GROUPS);
        }
        return made;
    }();
    return context;
}

} // namespace

struct Channel::State {
    SSL* ssl = nullptr;
    bool closeNotify = false;
    ~State() { SSL_free(ssl); }
};

Channel::Channel() = default;
Channel::~Channel() = default;

bool Channel::handshake(int fd, const Session& resume, std::string* error)
{
    SSL_CTX* context = client_context();
    if (context == nullptr) {
        *error = library_reason("TLS context");
        return false;
    }
    auto state = std::make_unique<State>();
    state->ssl = SSL_new(context);
    if (state->ssl == nullptr || SSL_set_fd(state->ssl, fd) != 1) {
        *error = library_reason("TLS connection");
        return false;
    }
    SSL_set_tlsext_host_name(state->ssl, "localhost");
    if (resume && resume->session != nullptr)
        SSL_set_session(state->ssl, resume->session);
    ERR_clear_error();
    errno = 0;
    if (SSL_connect(state->ssl) != 1) {
        *error = library_reason("TLS handshake");
        return false;
    }
    state_ = std::move(state);
    return true;
}

bool Channel::active() const
{
    return state_ != nullptr;
}

bool Channel::send_all(const void* data, std::size_t length, std::string* error)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        std::size_t written = 0;
        ERR_clear_error();
        errno = 0;
        if (SSL_write_ex(state_->ssl, next, length, &written) != 1) {
            *error = library_reason("TLS send");
            return false;
        }
        next += written;
        length -= written;
    }
    return true;
}

std::ptrdiff_t Channel::receive(void* buffer, std::size_t capacity, std::string* error)
{
    if (state_->closeNotify)
        return 0;
    std::size_t count = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read_ex(state_->ssl, buffer, capacity, &count);
    if (result == 1)
        return static_cast<std::ptrdiff_t>(count);
    if (SSL_get_error(state_->ssl, result) == SSL_ERROR_ZERO_RETURN) {
        state_->closeNotify = true;
        return 0;
    }
    *error = library_reason("TLS receive");
    return -1;
}

void Channel::finish()
{
    if (!state_)
        return;
    ERR_clear_error();
    if (SSL_shutdown(state_->ssl) == 0 && !state_->closeNotify) {
        // The server's close_notify, or its close, is read before the
        // socket closes: anything it sent that is left unread (a session
        // ticket) would turn the close into a reset, which can cost the
        // end of an upload (ftplib's unwrap waits the same way). Bounded by
        // the socket's stall limit.
        char sink[16384];
        std::size_t count = 0;
        for (int pieces = 0; pieces < 64 && SSL_read_ex(state_->ssl, sink, sizeof sink, &count) == 1; ++pieces) {
        }
    }
    ERR_clear_error();
}

Session Channel::session() const
{
    if (!state_)
        return nullptr;
    auto made = std::make_shared<SessionData>();
    made->session = SSL_get1_session(state_->ssl);
    return made->session != nullptr ? made : nullptr;
}

std::string Channel::summary() const
{
    if (!state_)
        return "plain";
    const SSL_CIPHER* cipher = SSL_get_current_cipher(state_->ssl);
    std::string version = SSL_get_version(state_->ssl);
    if (version.rfind("TLSv", 0) == 0)
        version = "TLS " + version.substr(4);
    return version + " " + (cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : "");
}

std::string Channel::key_exchange() const
{
    if (!state_)
        return "";
    const char* name = SSL_group_to_name(state_->ssl, static_cast<int>(SSL_get_negotiated_group(state_->ssl)));
    return name != nullptr ? name : "";
}

bool Channel::resumed() const
{
    return state_ && SSL_session_reused(state_->ssl) == 1;
}

// ---------------------------------------------------------------- the limit

namespace {

// The processors of a list such as "0-6" or "1,3,5".
bool cpu_set_of(const std::string& list, cpu_set_t* set)
{
    CPU_ZERO(set);
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        const std::size_t dash = item.find('-');
        char* rest = nullptr;
        const long first = std::strtol(item.c_str(), &rest, 10);
        const long last = dash == std::string::npos ? first : std::strtol(item.c_str() + dash + 1, &rest, 10);
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (long cpu = first; cpu <= last; ++cpu)
            CPU_SET(static_cast<int>(cpu), set);
        at = end + 1;
    }
    return CPU_COUNT(set) > 0;
}

} // namespace

bool measure_limit(const std::string& certificate, const std::string& key, int fileFd, std::uint64_t size,
                   std::size_t block, const std::string& senderCpus, Limit* limit, std::string* error)
{
    cpu_set_t senderSet;
    if (!senderCpus.empty() && !cpu_set_of(senderCpus, &senderSet)) {
        *error = "cannot read the processors \"" + senderCpus + "\"";
        return false;
    }
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> owner(serverContext, SSL_CTX_free);
    if (serverContext == nullptr ||
        SSL_CTX_use_certificate_chain_file(serverContext, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(serverContext, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = library_reason("the limit's certificate and key");
        return false;
    }
    // As the servers are set up: TLS 1.2 and 1.3, the default suites, records
    // written as the socket takes them.
    SSL_CTX_set_min_proto_version(serverContext, TLS1_2_VERSION);
    SSL_CTX_set_mode(serverContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::uint16_t port = 0;
    Fd listener = bench_support::listen_loopback(&port, error);
    if (!listener.valid())
        return false;
    std::string serverError;
    std::atomic<bool> serverOk{false};
    Clock::time_point started{};
    std::thread sender([&] {
        if (!senderCpus.empty())
            (void)::pthread_setaffinity_np(::pthread_self(), sizeof senderSet, &senderSet);
        std::string failure;
        Fd connection = bench_support::accept_one(listener.get(), bench_support::Deadline::in(10), &failure);
        if (!connection.valid()) {
            serverError = failure;
            return;
        }
        bench_support::set_stall_limit(connection.get());
        SSL* ssl = SSL_new(serverContext);
        SSL_set_fd(ssl, connection.get());
        if (SSL_accept(ssl) != 1) {
            serverError = library_reason("the limit's handshake");
            SSL_free(ssl);
            return;
        }
        bench_support::PageBuffer buffer(block);
        started = Clock::now();
        std::uint64_t offset = 0;
        bool ok = true;
        while (ok && offset < size) {
            const std::size_t want = size - offset < block ? static_cast<std::size_t>(size - offset) : block;
            const ssize_t got = ::pread(fileFd, buffer.data(), want, static_cast<off_t>(offset));
            if (got <= 0) {
                serverError = bench_support::errno_text("pread");
                ok = false;
                break;
            }
            std::size_t sent = 0;
            while (ok && sent < static_cast<std::size_t>(got)) {
                std::size_t written = 0;
                if (SSL_write_ex(ssl, buffer.data() + sent, static_cast<std::size_t>(got) - sent, &written) != 1) {
                    serverError = library_reason("the limit's send");
                    ok = false;
                }
                sent += written;
            }
            offset += static_cast<std::uint64_t>(got);
        }
        if (ok)
            (void)SSL_shutdown(ssl);
        SSL_free(ssl);
        serverOk = ok;
    });
    Fd connection = bench_support::connect_loopback(port, error);
    Channel client;
    bool ok = connection.valid() && client.handshake(connection.get(), nullptr, error);
    std::uint64_t received = 0;
    if (ok) {
        limit->summary = client.summary();
        bench_support::PageBuffer buffer(1u << 20);
        for (;;) {
            const std::ptrdiff_t got = client.receive(buffer.data(), buffer.size(), error);
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            received += static_cast<std::uint64_t>(got);
        }
    }
    const Clock::time_point ended = Clock::now();
    connection.close();
    sender.join();
    if (!serverOk) {
        if (ok)
            *error = serverError;
        return false;
    }
    if (!ok)
        return false;
    if (received != size) {
        *error = "the limit received " + std::to_string(received) + " bytes, not " + std::to_string(size);
        return false;
    }
    limit->seconds = Seconds(ended - started).count();
    limit->bytes = received;
    return true;
}

} // namespace bench_tls
