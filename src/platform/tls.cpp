// The server's TLS context and the encrypted transport, on OpenSSL 3: the
// library's socket BIO over the connection's non-blocking socket, every
// want-read and want-write turned into one of the platform's bounded waits.
#include "platform/tls.h"

#include "platform/notify.h"
#include "platform/socket.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// How long a TLS session may be resumed: the data connections of a control
// connection resume its session, so this bounds how long a control
// connection can go on opening data connections under the resumption rule.
// A day, well past any idle limit; a TLS 1.3 ticket may not promise more
// than a week.
constexpr long SESSION_LIFETIME_SECONDS = 24L * 3600L;
// The largest certificate or key file read: a chain of a few certificates
// takes some kilobytes.
constexpr std::size_t CREDENTIAL_FILE_MAX = 1u << 20;
// The random session context of a control connection, shared by its data
// connections (the library's largest).
constexpr std::size_t SESSION_CONTEXT_SIZE = SSL_MAX_SID_CTX_LENGTH;
// How much a data connection takes from its socket at a time, records
// ahead of the one asked for: an upload arrives in 16 KiB records, and a
// receive per record would cost a system call each.
constexpr std::size_t READ_AHEAD_BYTES = 256u * 1024u;
// What finish() takes in of what the peer has sent already, at most.
constexpr std::size_t FINISH_DRAIN_MAX = 1u << 20;

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The server's context, replaced whole by a reload. A connection's SSL
// holds a reference of its own, so replacing it never pulls the context
// from under a connection.
std::mutex serverMutex;
ContextPtr serverContext;

// A new reference to the server's context, or nullptr.
ContextPtr current_context()
{
    std::lock_guard<std::mutex> lock(serverMutex);
    if (!serverContext || SSL_CTX_up_ref(serverContext.get()) != 1)
        return nullptr;
    return ContextPtr(serverContext.get());
}

// The library's reason for the latest failure, one line; empties its queue.
std::string library_reason()
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    if (last == 0)
        return {};
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(last));
}

// A key with a passphrase cannot be used by a server that starts unattended:
// no passphrase is ever asked for (the library would ask on the terminal).
int no_passphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/)
{
    return 0;
}

// The file's bytes, or false with *problem set. The bytes of a key are
// cleansed by the caller once parsed.
bool read_credential_file(const std::string& path, std::vector<char>* bytes, std::string* problem)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *problem = path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    bytes->assign(CREDENTIAL_FILE_MAX + 1, '\0');
    const std::size_t count = std::fread(bytes->data(), 1, bytes->size(), file);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        OPENSSL_cleanse(bytes->data(), bytes->size());
        *problem = path + " cannot be read: " + std::strerror(error);
        return false;
    }
    if (count > CREDENTIAL_FILE_MAX) {
        OPENSSL_cleanse(bytes->data(), bytes->size());
        *problem = path + " is larger than 1 MiB";
        return false;
    }
    bytes->resize(count);
    return true;
}

// The certificate chain of the file into context: the first certificate is
// the server's own, any after it the intermediates sent with it.
bool use_certificate_chain(SSL_CTX* context, const std::string& path, std::string* problem)
{
    std::vector<char> bytes;
    if (!read_credential_file(path, &bytes, problem))
        return false;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        *problem = "no memory to read " + path;
        return false;
    }
    ERR_clear_error();
    CertificatePtr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_passphrase, nullptr));
    if (!leaf) {
        ERR_clear_error();
        *problem = path + " holds no PEM certificate";
        return false;
    }
    if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
        *problem = path + ": the certificate is refused: " + library_reason();
        return false;
    }
    SSL_CTX_clear_chain_certs(context);
    for (int index = 2;; ++index) {
        CertificatePtr next(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
        if (!next) {
            // The end of the file is the only way the chain may end.
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return true;
            }
            *problem = path + ": certificate " + std::to_string(index) + " is malformed: " + library_reason();
            return false;
        }
        if (SSL_CTX_add0_chain_cert(context, next.get()) != 1) {
            *problem = path + ": certificate " + std::to_string(index) + " is refused: " + library_reason();
            return false;
        }
        (void)next.release(); // the context owns it now
    }
}

// The private key of the file into context, checked against its certificate.
bool use_private_key(SSL_CTX* context, const std::string& path, std::string* problem)
{
    std::vector<char> bytes;
    if (!read_credential_file(path, &bytes, problem))
        return false;
    KeyPtr key;
    {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        ERR_clear_error();
        if (bio)
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    }
    // PKCS #8 says so in its label, the older form in a header line.
    const std::string_view text(bytes.data(), bytes.size());
    const bool encrypted = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
                           text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key) {
        ERR_clear_error();
        *problem = encrypted ? path + " holds a key with a passphrase: give the key without one"
                             : path + " holds no PEM private key";
        return false;
    }
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        const std::string reason = library_reason();
        *problem = reason == "key values mismatch" ? path + ": the key does not match the certificate"
                                                   : path + ": the key is refused: " + reason;
        return false;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        *problem = path + ": the key does not match the certificate";
        return false;
    }
    return true;
}

// A server context for the pair, or nullptr with *file and *problem set.
ContextPtr make_context(const std::string& certificatePath, const std::string& keyPath, TlsFile* file,
                        std::string* problem)
{
    ContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        *file = TlsFile::Certificate;
        *problem = "the TLS library could not start: " + library_reason();
        return nullptr;
    }
    SSL_CTX* ctx = context.get();
    // TLS 1.2 and 1.3, the library's default suites; no renegotiation (the
    // client's or ours) and no compression.
    (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    (void)SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // A send may end after some records and go on from another place in
    // the same bytes (a copy block read again after an interruption).
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are resumed by ticket, or by their id from the server's cache
    // for clients without tickets.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    (void)SSL_CTX_set_timeout(ctx, SESSION_LIFETIME_SECONDS);
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    if (!use_certificate_chain(ctx, certificatePath, problem)) {
        *file = TlsFile::Certificate;
        return nullptr;
    }
    if (!use_private_key(ctx, keyPath, problem)) {
        *file = TlsFile::Key;
        return nullptr;
    }
    return context;
}

const char* version_text(int version)
{
    switch (version) {
    case TLS1_3_VERSION: return "TLS 1.3";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_VERSION: return "TLS 1.0";
    default: return "TLS";
    }
}

} // namespace

bool tls_check_credentials(const std::string& certificatePath, const std::string& keyPath, TlsFile* file,
                           std::string* problem)
{
    return make_context(certificatePath, keyPath, file, problem) != nullptr;
}

bool tls_server_install(const std::string& certificatePath, const std::string& keyPath, TlsFile* file,
                        std::string* problem)
{
    ContextPtr context = make_context(certificatePath, keyPath, file, problem);
    if (!context)
        return false;
    ContextPtr before;
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        before = std::move(serverContext);
        serverContext = std::move(context);
    }
    return true;
}

bool tls_server_ready()
{
    std::lock_guard<std::mutex> lock(serverMutex);
    return serverContext != nullptr;
}

void tls_server_release()
{
    ContextPtr before;
    std::lock_guard<std::mutex> lock(serverMutex);
    before = std::move(serverContext);
}

void tls_thread_done()
{
    OPENSSL_thread_stop();
}

// The connection's SSL and the session context its data connections share.
struct TlsTransport::Handle {
    SSL* ssl = nullptr;
    std::array<unsigned char, SESSION_CONTEXT_SIZE> sessionContext{};
    // The outcome that ended the stream (Closed, Truncated, Failed), once seen.
    IoResult ended = IoResult::Done;
    // The library asked to write while reading (a key update to answer).
    bool readWantsWrite = false;
    bool handshakeDone = false;
    // A fatal error: no close_notify may follow.
    bool failed = false;
    ~Handle() { SSL_free(ssl); }
};

TlsTransport::TlsTransport(SocketHandle fd, std::unique_ptr<Handle> handle) : fd_(fd), handle_(std::move(handle)) {}

TlsTransport::~TlsTransport() = default;

std::unique_ptr<TlsTransport> TlsTransport::for_control(SocketHandle fd)
{
    ContextPtr context = current_context();
    if (!context)
        return nullptr;
    auto handle = std::make_unique<Handle>();
    handle->ssl = SSL_new(context.get());
    if (handle->ssl == nullptr || RAND_bytes(handle->sessionContext.data(), SESSION_CONTEXT_SIZE) != 1 ||
        SSL_set_session_id_context(handle->ssl, handle->sessionContext.data(), SESSION_CONTEXT_SIZE) != 1 ||
        SSL_set_fd(handle->ssl, static_cast<int>(fd)) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // A control connection is idle most of its life: its buffers go back
    // between records.
    SSL_set_mode(handle->ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(handle->ssl);
    return std::unique_ptr<TlsTransport>(new TlsTransport(fd, std::move(handle)));
}

std::unique_ptr<TlsTransport> TlsTransport::for_data(SocketHandle fd, bool requireResumption, bool kernelSends) const
{
    auto handle = std::make_unique<Handle>();
    handle->sessionContext = handle_->sessionContext;
    handle->ssl = SSL_new(SSL_get_SSL_CTX(handle_->ssl));
    if (handle->ssl == nullptr ||
        SSL_set_session_id_context(handle->ssl, handle->sessionContext.data(), SESSION_CONTEXT_SIZE) != 1 ||
        SSL_set_fd(handle->ssl, static_cast<int>(fd)) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // A download is encrypted by the kernel where it can (a quiet fallback
    // to the library where it cannot); records are read ahead of the one
    // asked for, in fewer receives.
    if (kernelSends)
        SSL_set_options(handle->ssl, SSL_OP_ENABLE_KTLS);
    SSL_set_read_ahead(handle->ssl, 1);
    SSL_set_default_read_buffer_len(handle->ssl, READ_AHEAD_BYTES);
    // No session tickets on a data connection: an uploading client reads
    // nothing from it, and a ticket left unread turns its close into a
    // reset that costs the end of its upload. A fresh ticket goes out on the
    // control connection instead (offer_ticket), which every client reads.
    (void)SSL_set_num_tickets(handle->ssl, 0);
    SSL_set_accept_state(handle->ssl);
    std::unique_ptr<TlsTransport> transport(new TlsTransport(fd, std::move(handle)));
    transport->requireResumption_ = requireResumption;
    return transport;
}

std::size_t TlsTransport::pending() const
{
    const int decrypted = SSL_pending(handle_->ssl);
    if (decrypted > 0)
        return static_cast<std::size_t>(decrypted);
    return mayHoldMore_ || handle_->ended != IoResult::Done ? 1 : 0;
}

bool TlsTransport::input_ready()
{
    if (broken_ || handle_->ended != IoResult::Done || SSL_pending(handle_->ssl) > 0)
        return true;
    char byte = 0;
    std::size_t count = 0;
    ERR_clear_error();
    const int result = SSL_peek_ex(handle_->ssl, &byte, 1, &count);
    if (result == 1)
        return true;
    switch (SSL_get_error(handle_->ssl, result)) {
    case SSL_ERROR_WANT_READ:
        // Part of a record, or a record that carries no data.
        return false;
    case SSL_ERROR_WANT_WRITE:
        handle_->readWantsWrite = true;
        return true;
    case SSL_ERROR_ZERO_RETURN:
        handle_->ended = IoResult::Closed;
        return true;
    default: {
        const unsigned long error = ERR_peek_last_error();
        handle_->ended = ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? IoResult::Truncated
                                                                                      : IoResult::Failed;
        handle_->failed = true;
        ERR_clear_error();
        return true;
    }
    }
}

WaitResult TlsTransport::wait_for(int libraryError, Deadline deadline, const Watch& watch)
{
    const Direction direction = libraryError == SSL_ERROR_WANT_WRITE ? Direction::Write : Direction::Read;
    if (direction == Direction::Write)
        async_select_rearm(fd_);
    return wait_socket(fd_, direction, deadline, watch);
}

namespace {

// A wait of a call that moves bytes, as its IoResult.
IoResult io_result_of(WaitResult waited)
{
    switch (waited) {
    case WaitResult::Ready: return IoResult::Done;
    case WaitResult::TimedOut: return IoResult::TimedOut;
    case WaitResult::Watched:
    case WaitResult::WatchedInput: break;
    }
    return IoResult::Watched;
}

} // namespace

IoResult TlsTransport::handshake(Deadline deadline, const Watch& watch)
{
    if (broken_)
        return IoResult::Failed;
    SSL* ssl = handle_->ssl;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl);
        if (result == 1)
            break;
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const IoResult waited = io_result_of(wait_for(error, deadline, watch));
            if (waited != IoResult::Done)
                return waited;
            continue;
        }
        handle_->failed = true;
        failure_ = library_reason();
        if (error == SSL_ERROR_SSL)
            refusal_ = TlsRefusal::Protocol;
        else if (failure_.empty())
            failure_ = "the connection closed during the handshake";
        return IoResult::Failed;
    }
    handle_->handshakeDone = true;
    // A refused connection gets no ticket: it would let its client resume
    // this control connection's session from then on.
    if (requireResumption_ && SSL_session_reused(ssl) != 1) {
        refusal_ = TlsRefusal::NotResumed;
        failure_ = "it did not resume the control connection's TLS session";
        return IoResult::Failed;
    }
    return IoResult::Done;
}

void TlsTransport::finish(int stallMs)
{
    Handle& handle = *handle_;
    if (broken_ || handle.failed || !handle.handshakeDone)
        return;
    SSL* ssl = handle.ssl;
    const Deadline deadline = Deadline::within_ms(stallMs);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_shutdown(ssl);
        if (result >= 0)
            break;
        const int error = SSL_get_error(ssl, result);
        if ((error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) ||
            wait_for(error, deadline, {}) != WaitResult::Ready) {
            ERR_clear_error();
            return;
        }
    }
    // Whatever the peer has sent already (its own close_notify, most
    // often) is taken in, so that the close that follows is orderly.
    char sink[16384];
    for (std::size_t drained = 0; drained < FINISH_DRAIN_MAX;) {
        std::size_t count = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl, sink, sizeof sink, &count) != 1)
            break;
        drained += count;
    }
    ERR_clear_error();
}

WaitResult TlsTransport::write_some(const char* data, std::size_t length, std::size_t* written, int stallMs,
                                    const Watch& watch)
{
    SSL* ssl = handle_->ssl;
    for (;;) {
        ERR_clear_error();
        if (SSL_write_ex(ssl, data, length, written) == 1)
            return WaitResult::Ready;
        const int error = SSL_get_error(ssl, 0);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            handle_->failed = true;
            ERR_clear_error();
            return WaitResult::Watched;
        }
        const WaitResult waited = wait_for(error, Deadline::within_ms(stallMs), watch);
        if (waited != WaitResult::Ready)
            return waited;
    }
}

IoResult TlsTransport::send_all(const void* data, std::size_t length, int stallMs, const Watch& watch)
{
    if (broken_ || handle_->failed)
        return IoResult::Failed;
    // Input of the watched connection ends no send.
    const Watch hangUp{watch.connection, false};
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        std::size_t written = 0;
        const WaitResult result = write_some(next, length, &written, stallMs, hangUp);
        if (result == WaitResult::TimedOut)
            return IoResult::TimedOut;
        if (result != WaitResult::Ready)
            return IoResult::Failed;
        next += written;
        length -= written;
    }
    return IoResult::Done;
}

IoResult TlsTransport::receive_now(void* buffer, std::size_t capacity, std::size_t* received)
{
    *received = 0;
    Handle& handle = *handle_;
    if (broken_)
        return IoResult::Failed;
    SSL* ssl = handle.ssl;
    char* into = static_cast<char*>(buffer);
    std::size_t filled = 0;
    // Record after record while they are there, so that a large buffer is
    // filled in one call (a record holds 16 KiB at most).
    while (filled < capacity && handle.ended == IoResult::Done) {
        std::size_t count = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(ssl, into + filled, capacity - filled, &count);
        if (result == 1) {
            filled += count;
            continue;
        }
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            handle.readWantsWrite = error == SSL_ERROR_WANT_WRITE;
            mayHoldMore_ = false;
            *received = filled;
            return filled > 0 ? IoResult::Done : IoResult::WouldBlock;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            handle.ended = IoResult::Closed;
        } else {
            const unsigned long failure = ERR_peek_last_error();
            handle.ended = ERR_GET_REASON(failure) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? IoResult::Truncated
                                                                                          : IoResult::Failed;
            handle.failed = true;
            ERR_clear_error();
        }
    }
    *received = filled;
    if (filled > 0) {
        // The buffer is full: more may wait inside the library.
        mayHoldMore_ = handle.ended == IoResult::Done && SSL_has_pending(ssl) == 1;
        return IoResult::Done;
    }
    mayHoldMore_ = false;
    return handle.ended;
}

IoResult TlsTransport::receive(void* buffer, std::size_t capacity, std::size_t* received, Deadline deadline,
                               const Watch& watch)
{
    for (;;) {
        const IoResult result = receive_now(buffer, capacity, received);
        if (result != IoResult::WouldBlock)
            return result;
        const IoResult waited = io_result_of(
            wait_for(handle_->readWantsWrite ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ, deadline, watch));
        if (waited != IoResult::Done)
            return waited;
    }
}

FileSend TlsTransport::send_file(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                 SendMethod method, char* copyBuffer, std::size_t* sent, const Watch& watch)
{
    std::size_t count = 0;
    FileSend result = FileSend::ConnectionFailed;
    if (!broken_ && !handle_->failed) {
        if (method == SendMethod::Sendfile && kernel_sends())
            result = send_file_kernel(file, offset, length, stallMs, watch, &count);
        else if (copyBuffer == nullptr)
            result = FileSend::FileFailed;
        else
            result = send_file_copy(file, offset, length, stallMs, copyBuffer, watch, &count);
    }
    if (sent != nullptr)
        *sent = count;
    return result;
}

// A block is read into the buffer and encrypted from it in full before the
// next is read; *sent counts the bytes the library took. A send interrupted
// by the watch may leave a record of the block half written inside the
// library, which the next send of the same bytes (from *sent on) completes.
FileSend TlsTransport::send_file_copy(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                      char* copyBuffer, const Watch& watch, std::size_t* sent)
{
    return send_file_in_blocks(file, offset, length, copyBuffer, sent,
                               [&](const char* next, std::size_t left, std::size_t* taken) {
                                   while (left > 0) {
                                       std::size_t written = 0;
                                       const WaitResult waited = write_some(next, left, &written, stallMs, watch);
                                       if (waited != WaitResult::Ready)
                                           return handle_->failed ? FileSend::ConnectionFailed : file_send_of(waited);
                                       next += written;
                                       left -= written;
                                       *taken += written;
                                   }
                                   return FileSend::Sent;
                               });
}

// The kernel encrypts: the file's pages go to the socket as with the plain
// sendfile.
FileSend TlsTransport::send_file_kernel(File& file, std::uint64_t offset, std::size_t length, int stallMs,
                                        const Watch& watch, std::size_t* sent)
{
    const std::size_t asked = length;
    auto report = [&](FileSend result) {
        *sent = asked - length;
        return result;
    };
#if defined(__linux__) && !defined(OPENSSL_NO_KTLS)
    SSL* ssl = handle_->ssl;
    std::uint64_t position = offset;
    while (length > 0) {
        ERR_clear_error();
        const ossl_ssize_t moved = SSL_sendfile(ssl, file.handle(), static_cast<off_t>(position), length, 0);
        if (moved > 0) {
            position += static_cast<std::uint64_t>(moved);
            length -= static_cast<std::size_t>(moved);
            continue;
        }
        if (moved == 0)
            return report(FileSend::FileEnded);
        const int error = SSL_get_error(ssl, static_cast<int>(moved));
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            handle_->failed = true;
            return report(FileSend::ConnectionFailed);
        }
        const FileSend waited = file_send_of(wait_for(error, Deadline::within_ms(stallMs), watch));
        if (waited != FileSend::Sent)
            return report(waited);
    }
    return report(FileSend::Sent);
#else
    (void)file;
    (void)offset;
    (void)stallMs;
    (void)watch;
    return report(FileSend::FileFailed);
#endif
}

void TlsTransport::hold_partial_segments(bool on)
{
    (void)socket_set_cork(fd_, on);
}

bool TlsTransport::peer_closed()
{
    return (SSL_get_shutdown(handle_->ssl) & SSL_RECEIVED_SHUTDOWN) != 0 || socket_peer_closed(fd_);
}

std::string TlsTransport::summary() const
{
    const SSL_CIPHER* cipher = SSL_get_current_cipher(handle_->ssl);
    const char* name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
    return std::string(version_text(SSL_version(handle_->ssl))) + " " + (name != nullptr ? name : "(no suite)");
}

bool TlsTransport::resumed() const
{
    return SSL_session_reused(handle_->ssl) == 1;
}

void TlsTransport::offer_ticket()
{
    // Only TLS 1.3 tickets are used up; the library sends it with the next
    // record written.
    if (handle_->handshakeDone && !handle_->failed && SSL_version(handle_->ssl) == TLS1_3_VERSION)
        (void)SSL_new_session_ticket(handle_->ssl);
    ERR_clear_error();
}

bool TlsTransport::kernel_sends() const
{
    return BIO_get_ktls_send(SSL_get_wbio(handle_->ssl)) == 1;
}

} // namespace platform
