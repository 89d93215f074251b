// TLS for the control and data connections: the server's one TLS context
// (its certificate chain and key, the versions and suites it accepts, its
// session tickets and cache) and TlsTransport, the encrypted transport that
// takes the plain one's place on a connection. The only file pair that sees
// the TLS library: everything above it moves bytes through Transport and
// never knows whether they are encrypted.
//
// The context accepts TLS 1.2 and 1.3 only, with the library's default
// suites, and never renegotiates or compresses. Each control connection
// gets a session context of its own (random), which its data connections
// share: a data connection that resumes a TLS session therefore resumes one
// that began on its own control connection, never another client's, and
// one that must resume and does not is refused before any byte moves.
#pragma once

#include "platform/deadline.h"
#include "platform/file.h"
#include "platform/socket_handle.h"
#include "platform/transport.h"
#include "platform/wait.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Which of the two files a problem with a certificate and key lies in.
enum class TlsFile {
    Certificate,
    Key,
};

// Loads the certificate chain (PEM: the server's certificate first, then any
// intermediates) and the private key (PEM, without a passphrase) as the
// server would, and checks that they belong together. False with *file and
// *problem (one line, without the path) set when they cannot serve.
[[nodiscard]] bool tls_check_credentials(const std::string& certificatePath, const std::string& keyPath,
                                         TlsFile* file, std::string* problem);

// Makes a new server context from the certificate and key and puts it in
// place of the one before: every handshake from now on uses it, while
// connections made before keep theirs (and their data connections go on
// resuming with it). False with *file and *problem set, the context before
// left in place, when the pair cannot serve. Any thread.
[[nodiscard]] bool tls_server_install(const std::string& certificatePath, const std::string& keyPath, TlsFile* file,
                                      std::string* problem);
// True once a server context is in place.
[[nodiscard]] bool tls_server_ready();
// Gives up the server context (connections still open keep theirs).
void tls_server_release();
// The calling thread is done with TLS for now: the library's state of the
// thread (its error queue, its random generators) is given back. A thread
// that lives on after its TLS connections (a session's worker, which waits
// for the next session) calls it, so that nothing of it outlives them.
void tls_thread_done();

// How a handshake ended, beside its IoResult.
enum class TlsRefusal {
    None,        // no refusal: the handshake succeeded, or did not end by a refusal of ours
    NotResumed,  // a data connection did not resume its control connection's TLS session
    Protocol,    // the peer spoke no TLS we accept (an old version, no common suite, garbage)
};

// The encrypted transport over one non-blocking socket, which it does not
// own; the server's side of the handshake. Every wait is bounded as the
// plain transport's are. The end of what the peer sends is Closed only
// after its close_notify; a bare close of the connection is Truncated.
class TlsTransport final : public Transport {
public:
    ~TlsTransport() override;
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // A control connection's transport on the server's current context,
    // with a TLS session context of its own; nullptr when there is no
    // context or no memory.
    [[nodiscard]] static std::unique_ptr<TlsTransport> for_control(SocketHandle fd);
    // A data connection's transport for this control connection: the same
    // context and session context. With requireResumption, a handshake that
    // does not resume one of this control connection's sessions fails
    // (TlsRefusal::NotResumed). With kernelSends (a download) the kernel
    // takes over the encryption of what is sent where it offers TLS, and
    // the library keeps it where it does not. nullptr when there is no
    // memory.
    [[nodiscard]] std::unique_ptr<TlsTransport> for_data(SocketHandle fd, bool requireResumption,
                                                         bool kernelSends) const;

    [[nodiscard]] SocketHandle socket() const override { return fd_; }
    [[nodiscard]] std::size_t pending() const override;
    [[nodiscard]] bool input_ready() override;
    [[nodiscard]] IoResult handshake(Deadline deadline, const Watch& watch) override;
    // Sends close_notify (waiting for room at most stallMs) and takes in
    // whatever the peer has sent already, so that the socket's close is an
    // orderly one.
    void finish(int stallMs) override;
    [[nodiscard]] IoResult send_all(const void* data, std::size_t length, int stallMs,
                                    const Watch& watch = {}) override;
    [[nodiscard]] IoResult receive_now(void* buffer, std::size_t capacity, std::size_t* received) override;
    [[nodiscard]] IoResult receive(void* buffer, std::size_t capacity, std::size_t* received, Deadline deadline,
                                   const Watch& watch = {}) override;
    // With the kernel's TLS where it has taken over the sending (and the
    // sendfile method): straight from the file. Otherwise read into
    // copyBuffer (COPY_BLOCK bytes) and encrypted from there, whatever the
    // method; a missing copyBuffer fails the send (FileFailed).
    [[nodiscard]] FileSend send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                     SendMethod method, char* copyBuffer, std::size_t* sent,
                                     const Watch& watch = {}) override;
    void hold_partial_segments(bool on) override;
    [[nodiscard]] bool peer_closed() override;
    void mark_broken() override { broken_ = true; }

    // After a handshake that succeeded: the version and suite, as the log
    // shows them ("TLS 1.3 TLS_AES_256_GCM_SHA384").
    [[nodiscard]] std::string summary() const;
    // After a handshake: whether it resumed a session.
    [[nodiscard]] bool resumed() const;
    // After a handshake that failed: why, where it was a refusal of ours or
    // of the peer's protocol.
    [[nodiscard]] TlsRefusal refusal() const { return refusal_; }
    // After a handshake that failed: the library's reason, one line ("wrong
    // version number", "unsupported protocol"), or "" when there is none.
    [[nodiscard]] const std::string& failure() const { return failure_; }
    // True when the kernel encrypts what this transport sends (kernel TLS).
    [[nodiscard]] bool kernel_sends() const;
    // A control connection whose session a data connection has just
    // resumed: a fresh session ticket goes out with the next reply. Clients
    // take a TLS 1.3 ticket as good for one resumption (curl), so each data
    // connection leaves them one for the next.
    void offer_ticket();

private:
    struct Handle;
    TlsTransport(SocketHandle fd, std::unique_ptr<Handle> handle);

    // One step of the library that asked to wait: waits for the direction
    // it named, within deadline and while the watch allows.
    [[nodiscard]] WaitResult wait_for(int libraryError, Deadline deadline, const Watch& watch);
    // Encrypts and sends what the library takes of one piece (*written),
    // waiting for room at most stallMs at a time: Ready when some went,
    // otherwise how the wait ended (Watched too when the connection broke).
    [[nodiscard]] WaitResult write_some(const char* data, std::size_t length, std::size_t* written, int stallMs,
                                        const Watch& watch);
    // pread into copyBuffer, each block encrypted whole before the next is read.
    [[nodiscard]] FileSend send_file_copy(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                          char* copyBuffer, const Watch& watch, std::size_t* sent);
    // The kernel's TLS: from the file's pages (SSL_sendfile).
    [[nodiscard]] FileSend send_file_kernel(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                            const Watch& watch, std::size_t* sent);

    SocketHandle fd_ = NO_SOCKET;
    std::unique_ptr<Handle> handle_;
    bool broken_ = false;
    // A receive handed out data and the library may hold more records
    // already taken from the socket: the next receive looks before any wait.
    bool mayHoldMore_ = false;
    bool requireResumption_ = false;
    TlsRefusal refusal_ = TlsRefusal::None;
    std::string failure_;
};

} // namespace platform
