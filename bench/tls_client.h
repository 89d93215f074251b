// tls_client: the client's side of TLS for the benchmark clients, over
// OpenSSL on their blocking sockets (bounded by the sockets' stall limits):
// a control connection made secure after AUTH TLS, and data connections that
// resume its session, as FTPS clients do. The server's certificate is not
// checked: the benchmarks talk to servers on loopback that they started
// themselves, with a certificate made for the run. The client offers the
// library's default suites and key exchange groups (X25519 first), whatever
// the machine's openssl.cnf prefers.
//
// And the machine's own TLS limit: the same bytes through SSL_write on one
// thread and SSL_read on another, over one loopback connection, with the
// suite the servers settle on, so that a server's TLS transfer can be set
// beside what TLS itself costs here.
#pragma once

#include "bench_support.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bench_tls {

// A session the client can offer to resume (a control connection's).
struct SessionData;
using Session = std::shared_ptr<SessionData>;

// One TLS connection, the client's end, over a socket it does not own.
class Channel {
public:
    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The handshake on fd, offering resume when given; false with the reason.
    bool handshake(int fd, const Session& resume, std::string* error);
    [[nodiscard]] bool active() const;
    // Every byte, or false with the reason.
    bool send_all(const void* data, std::size_t length, std::string* error);
    // One receive: the count (> 0), 0 at the server's close_notify, -1 with
    // the reason (a bare close is a failure: the stream was cut).
    std::ptrdiff_t receive(void* buffer, std::size_t capacity, std::string* error);
    // close_notify, then what the server still sends up to its own
    // close_notify or close (within the socket's stall limit).
    void finish();
    // The session as it stands (with the server's latest ticket, once a
    // reply has been read after the handshake).
    [[nodiscard]] Session session() const;
    // "TLS 1.3 TLS_AES_256_GCM_SHA384".
    [[nodiscard]] std::string summary() const;
    // The key exchange group of the handshake ("x25519"); a server that
    // takes another than the client's first (its key share) asks for a
    // second ClientHello, a round trip more.
    [[nodiscard]] std::string key_exchange() const;
    [[nodiscard]] bool resumed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What the limit measured.
struct Limit {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::string summary;
};
// size bytes of the file fileFd, read in blocks of block bytes with pread and
// sent with SSL_write by one thread as the TLS server (certificate and key
// from the PEM files), received with SSL_read by another as the client,
// over a loopback connection; timed from the first write to the last byte
// read. senderCpus ("0-6", "1,3"; empty for any) are the processors the
// sending thread may run on, as a server's (the receiving thread runs where
// the caller does). False with the reason.
bool measure_limit(const std::string& certificate, const std::string& key, int fileFd, std::uint64_t size,
                   std::size_t block, const std::string& senderCpus, Limit* limit, std::string* error);

} // namespace bench_tls
