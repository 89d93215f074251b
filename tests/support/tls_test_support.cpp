// TLS in the tests, on OpenSSL: the certificates a test makes, and the
// client's side of TLS on a Connection (a non-blocking socket under the
// library, every wait bounded by the caller's deadline).
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kt {

using Clock = std::chrono::steady_clock;

struct TlsSessionData {
    SSL_SESSION* session = nullptr;
    ~TlsSessionData() { SSL_SESSION_free(session); }
};

struct TlsState {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    bool closeNotify = false;
    bool truncated = false;
    ~TlsState()
    {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

void TlsStateFree::operator()(TlsState* state) const
{
    delete state;
}

namespace {

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the direction the library asked for; false when the time ran out.
bool wait_for(int fd, int libraryError, Clock::time_point deadline)
{
    pollfd entry{fd, static_cast<short>(libraryError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

std::string library_reason()
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    if (last == 0)
        return "no reason given";
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(last));
}

int version_number(TlsVersion version)
{
    switch (version) {
    case TlsVersion::Tls1_1: return TLS1_1_VERSION;
    case TlsVersion::Tls1_2: return TLS1_2_VERSION;
    case TlsVersion::Tls1_3: return TLS1_3_VERSION;
    case TlsVersion::Any: break;
    }
    return 0;
}

// ---------------------------------------------------------------- certificates

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;

void add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << "extension " << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for key named commonName, signed by issuerKey in the name of
// issuer (itself when issuer is null).
Certificate make_certificate(EVP_PKEY* key, const std::string& commonName, long serial, bool authority, X509* issuer,
                             EVP_PKEY* issuerKey)
{
    Certificate certificate(X509_new());
    X509* made = certificate.get();
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), serial);
    X509_gmtime_adj(X509_getm_notBefore(made), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made), 30L * 86400L);
    X509_set_pubkey(made, key);
    X509_NAME* name = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(made, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : made;
    if (authority) {
        add_extension(made, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(made, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(made, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(made, signer, NID_ext_key_usage, "serverAuth");
        add_extension(made, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    add_extension(made, signer, NID_subject_key_identifier, "hash");
    if (X509_sign(made, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0)
        ADD_FAILURE() << "cannot sign the certificate " << commonName << ": " << library_reason();
    return certificate;
}

void write_pem(const std::string& path, const std::vector<X509*>& certificates)
{
    BIO* file = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    for (X509* certificate : certificates)
        PEM_write_bio_X509(file, certificate);
    BIO_free(file);
}

void write_key(const std::string& path, EVP_PKEY* key, const char* passphrase)
{
    BIO* file = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    if (passphrase == nullptr)
        PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(file, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(passphrase));
    BIO_free(file);
}

} // namespace

TestCredentials make_test_credentials(const std::string& folder, const std::string& prefix,
                                      const std::string& commonName)
{
    TestCredentials made;
    made.commonName = commonName;
    made.chain = folder + "/" + prefix + "-chain.pem";
    made.leaf = folder + "/" + prefix + "-certificate.pem";
    made.key = folder + "/" + prefix + "-key.pem";
    made.encryptedKey = folder + "/" + prefix + "-key-with-passphrase.pem";
    made.authority = folder + "/" + prefix + "-authority.pem";
    Key rootKey(EVP_EC_gen("P-256"));
    Key middleKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!rootKey || !middleKey || !serverKey) {
        ADD_FAILURE() << "cannot make keys: " << library_reason();
        return made;
    }
    Certificate root = make_certificate(rootKey.get(), prefix + " test root", 1, true, nullptr, nullptr);
    Certificate middle = make_certificate(middleKey.get(), prefix + " test intermediate", 2, true, root.get(),
                                          rootKey.get());
    Certificate server = make_certificate(serverKey.get(), commonName, 3, false, middle.get(), middleKey.get());
    write_pem(made.chain, {server.get(), middle.get()});
    write_pem(made.leaf, {server.get()});
    write_pem(made.authority, {root.get()});
    write_key(made.key, serverKey.get(), nullptr);
    write_key(made.encryptedKey, serverKey.get(), "secret");
    return made;
}

void make_rsa_credentials(const std::string& folder, int bits, std::string* certificate, std::string* key)
{
    *certificate = folder + "/rsa-" + std::to_string(bits) + "-certificate.pem";
    *key = folder + "/rsa-" + std::to_string(bits) + "-key.pem";
    Key rsa(EVP_RSA_gen(static_cast<unsigned>(bits)));
    ASSERT_TRUE(rsa) << library_reason();
    Certificate made = make_certificate(rsa.get(), "localhost", 7, false, nullptr, nullptr);
    write_pem(*certificate, {made.get()});
    write_key(*key, rsa.get(), nullptr);
}

std::string tls_settings(const std::string& mode, const TestCredentials& credentials, const std::string& limits)
{
    return limits + "tls = \"" + mode + "\"\ntls_certificate = \"" + credentials.chain + "\"\ntls_key = \"" +
           credentials.key + "\"\n";
}

// ---------------------------------------------------------------- the client's TLS

bool Connection::start_tls(const TlsOptions& options, Millis timeout)
{
    tlsFailure_.clear();
    if (fd_ < 0) {
        tlsFailure_ = "not connected";
        return false;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    // The library writes to the socket itself: a server that has closed or
    // refused the connection must fail the write, not end the test.
    static const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeIgnored;
    auto state = std::unique_ptr<TlsState, TlsStateFree>(new TlsState);
    state->context = SSL_CTX_new(TLS_client_method());
    if (state->context == nullptr) {
        tlsFailure_ = library_reason();
        return false;
    }
    if (const int version = version_number(options.version); version != 0) {
        SSL_CTX_set_min_proto_version(state->context, version);
        SSL_CTX_set_max_proto_version(state->context, version);
        // TLS 1.1 is offered only below the library's default security level.
        if (version < TLS1_2_VERSION) {
            SSL_CTX_set_security_level(state->context, 0);
            SSL_CTX_set_cipher_list(state->context, "DEFAULT:@SECLEVEL=0");
        }
    }
    if (!options.authority.empty()) {
        if (SSL_CTX_load_verify_locations(state->context, options.authority.c_str(), nullptr) != 1) {
            tlsFailure_ = "cannot read " + options.authority + ": " + library_reason();
            return false;
        }
        SSL_CTX_set_verify(state->context, SSL_VERIFY_PEER, nullptr);
    }
    state->ssl = SSL_new(state->context);
    SSL_set_fd(state->ssl, fd_);
    SSL_set_tlsext_host_name(state->ssl, "localhost");
    if (!options.authority.empty())
        SSL_set1_host(state->ssl, "localhost");
    if (options.resume)
        SSL_set_session(state->ssl, options.resume->session);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Nothing received in clear belongs to the TLS stream.
    pending_.clear();
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(state->ssl);
        if (result == 1)
            break;
        const int error = SSL_get_error(state->ssl, result);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && wait_for(fd_, error, deadline))
            continue;
        tlsFailure_ = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? "the handshake timed out"
                      : error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN
                          ? "the connection closed during the handshake"
                          : library_reason();
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return false;
    }
    tls_ = std::move(state);
    return true;
}

std::string Connection::tls_summary() const
{
    if (!tls_)
        return {};
    const char* version = SSL_get_version(tls_->ssl);
    std::string shown = std::string(version);
    if (shown.rfind("TLSv", 0) == 0)
        shown = "TLS " + shown.substr(4);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(tls_->ssl);
    return shown + " " + (cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : "");
}

bool Connection::tls_resumed() const
{
    return tls_ && SSL_session_reused(tls_->ssl) == 1;
}

TlsSession Connection::tls_session() const
{
    if (!tls_)
        return nullptr;
    auto session = std::make_shared<TlsSessionData>();
    session->session = SSL_get1_session(tls_->ssl);
    if (session->session == nullptr)
        return nullptr;
    return session;
}

std::string Connection::tls_peer_name() const
{
    if (!tls_)
        return {};
    X509* peer = SSL_get1_peer_certificate(tls_->ssl);
    if (peer == nullptr)
        return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
}

bool Connection::tls_close_notify_received() const
{
    return tls_ && tls_->closeNotify;
}

bool Connection::tls_truncated() const
{
    return tls_ && tls_->truncated;
}

std::ptrdiff_t Connection::tls_receive(char* buffer, std::size_t capacity, Clock::time_point deadline)
{
    SSL* ssl = tls_->ssl;
    if (tls_->closeNotify)
        return 0;
    if (tls_->truncated) {
        errno = EPIPE;
        return -1;
    }
    for (;;) {
        std::size_t count = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(ssl, buffer, capacity, &count);
        if (result == 1)
            return static_cast<std::ptrdiff_t>(count);
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_for(fd_, error, deadline))
                return -2;
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            tls_->closeNotify = true;
            return 0;
        }
        const unsigned long failure = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(failure) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            tls_->truncated = true;
            errno = EPIPE;
        } else if (errno == 0) {
            errno = ECONNRESET;
        }
        return -1;
    }
}

bool Connection::tls_send(const std::string& bytes)
{
    const Clock::time_point deadline = Clock::now() + 30s;
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(tls_->ssl, bytes.data() + done, bytes.size() - done, &written) == 1) {
            done += written;
            continue;
        }
        const int error = SSL_get_error(tls_->ssl, 0);
        if ((error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) || !wait_for(fd_, error, deadline)) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

void Connection::tls_close(bool notify)
{
    if (!tls_)
        return;
    if (notify) {
        // One close_notify, sent without waiting for the server's answer.
        ERR_clear_error();
        const Clock::time_point deadline = Clock::now() + 2s;
        for (;;) {
            const int result = SSL_shutdown(tls_->ssl);
            if (result >= 0)
                break;
            const int error = SSL_get_error(tls_->ssl, result);
            if (error != SSL_ERROR_WANT_WRITE || !wait_for(fd_, error, deadline))
                break;
        }
        ERR_clear_error();
    }
    tls_.reset();
    if (fd_ >= 0)
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

} // namespace kt
