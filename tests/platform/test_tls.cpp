// The TLS layer over real loopback connections, its server's side against
// the test's own client (OpenSSL, tests/support/tls_test_support.cpp): the
// certificate and key checks, the versions it accepts, the bounds of a
// handshake, the ends of a stream (close_notify, a cut), the resumption rule
// of data connections, a reload of the pair, input held inside the library,
// and file contents sent through it.
#include "ftp_test_support.h"
#include "platform/deadline.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "platform/wait.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace kt;
using platform::Deadline;
using platform::IoResult;
using platform::TlsFile;
using platform::TlsRefusal;
using platform::TlsTransport;

// A loopback listener of the server's side; its port.
struct Listener {
    platform::Socket socket;
    int port = 0;
};

Listener listen_loopback()
{
    Listener made;
    made.socket = platform::socket_create_tcp(platform::Endpoint::Family::IPv4);
    EXPECT_TRUE(platform::socket_bind(made.socket.get(), *platform::Endpoint::parse("127.0.0.1", 0)));
    EXPECT_TRUE(platform::socket_listen(made.socket.get(), 4));
    made.port = platform::socket_local_port(made.socket.get());
    return made;
}

// One connection: the server's end non-blocking, as a session's sockets are.
struct Ends {
    platform::Socket server;
    Connection client;
};

Ends connect_to(const Listener& listener)
{
    Ends made;
    EXPECT_TRUE(made.client.connect(listener.port));
    made.server = platform::socket_accept(listener.socket.get(), nullptr, true);
    EXPECT_TRUE(made.server.valid());
    return made;
}

struct Handshakes {
    IoResult server = IoResult::Failed;
    bool client = false;
};

// The server's handshake, bounded by serverMs, beside the client's own.
Handshakes handshake_both(TlsTransport& server, Connection& client, const TlsOptions& options = {},
                          int serverMs = 5000)
{
    auto serverSide = std::async(std::launch::async,
                                 [&] { return server.handshake(Deadline::after_ms(serverMs), platform::Watch{}); });
    Handshakes result;
    result.client = client.start_tls(options);
    result.server = serverSide.get();
    return result;
}

// Everything the server's end receives until the stream ends; *end is how.
std::string receive_all(TlsTransport& server, IoResult* end)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        std::size_t count = 0;
        const IoResult result = server.receive(buffer, sizeof buffer, &count, Deadline::after_ms(5000));
        if (result != IoResult::Done) {
            *end = result;
            return bytes;
        }
        bytes.append(buffer, count);
    }
}

class Tls : public ::testing::Test {
protected:
    TempDir dir;
    TestCredentials credentials = make_test_credentials(dir.path());

    void SetUp() override
    {
        TlsFile file = TlsFile::Certificate;
        std::string problem;
        ASSERT_TRUE(platform::tls_server_install(credentials.chain, credentials.key, &file, &problem)) << problem;
    }
    void TearDown() override { platform::tls_server_release(); }

    // A control connection made secure: the server's transport and the
    // client, which has read a line after the handshake (and with it the
    // server's session ticket, under TLS 1.3).
    struct Control {
        Ends ends;
        std::unique_ptr<TlsTransport> transport;
    };
    Control secured_control(const Listener& listener, const TlsOptions& options = {})
    {
        Control made{connect_to(listener), nullptr};
        made.transport = TlsTransport::for_control(made.ends.server.get());
        EXPECT_NE(made.transport, nullptr);
        if (made.transport == nullptr)
            return made;
        const Handshakes done = handshake_both(*made.transport, made.ends.client, options);
        EXPECT_EQ(done.server, IoResult::Done) << made.transport->failure();
        EXPECT_TRUE(done.client) << made.ends.client.tls_failure();
        EXPECT_EQ(made.transport->send_all("200 ready\r\n", 11, 5000), IoResult::Done);
        EXPECT_EQ(made.ends.client.read_until("\r\n"), "200 ready\r\n");
        return made;
    }
};

// ---------------------------------------------------------------- certificate and key

TEST_F(Tls, CertificateAndKeyAreCheckedAsTheServerWouldUseThem)
{
    const std::string other = make_test_credentials(dir.path(), "other").key;
    std::string weakCertificate;
    std::string weakKey;
    make_rsa_credentials(dir.path(), 1024, &weakCertificate, &weakKey);
    write_file(dir / "garbage.pem", "this is no certificate\n");
    // The intermediate cut in the middle of its base64.
    const std::string chain = read_file(credentials.chain);
    const std::size_t second = chain.find("-----BEGIN CERTIFICATE-----", 10);
    write_file(dir / "cut-chain.pem", chain.substr(0, second + 80) + "\n-----END CERTIFICATE-----\n");
    make_dir(dir / "folder.pem");
    struct Case {
        const char* what;
        std::string certificate;
        std::string key;
        bool valid;
        TlsFile file;
        std::string problem; // a part of the one line
    };
    const Case cases[] = {
        {"chain with its intermediate", credentials.chain, credentials.key, true, {}, ""},
        {"the certificate alone", credentials.leaf, credentials.key, true, {}, ""},
        {"no certificate file", dir / "missing.pem", credentials.key, false, TlsFile::Certificate,
         dir / "missing.pem cannot be read: No such file or directory"},
        {"a folder for the certificate", dir / "folder.pem", credentials.key, false, TlsFile::Certificate,
         "cannot be read: Is a directory"},
        {"text that is no PEM", dir / "garbage.pem", credentials.key, false, TlsFile::Certificate,
         "holds no PEM certificate"},
        {"a key where the certificate belongs", credentials.key, credentials.key, false, TlsFile::Certificate,
         "holds no PEM certificate"},
        {"an intermediate cut short", dir / "cut-chain.pem", credentials.key, false, TlsFile::Certificate,
         "certificate 2 is malformed"},
        {"a key too weak for the library", weakCertificate, weakKey, false, TlsFile::Certificate,
         "the certificate is refused: ee key too small"},
        {"no key file", credentials.chain, dir / "missing-key.pem", false, TlsFile::Key,
         "missing-key.pem cannot be read: No such file or directory"},
        {"a certificate where the key belongs", credentials.chain, credentials.chain, false, TlsFile::Key,
         "holds no PEM private key"},
        {"another certificate's key", credentials.chain, other, false, TlsFile::Key,
         "the key does not match the certificate"},
        {"a key with a passphrase", credentials.chain, credentials.encryptedKey, false, TlsFile::Key,
         "holds a key with a passphrase: give the key without one"},
    };
    for (const Case& c : cases) {
        TlsFile file = TlsFile::Certificate;
        std::string problem;
        EXPECT_EQ(platform::tls_check_credentials(c.certificate, c.key, &file, &problem), c.valid)
            << c.what << ": " << problem;
        if (c.valid)
            continue;
        EXPECT_EQ(file, c.file) << c.what;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos) << c.what;
    }
}

// ---------------------------------------------------------------- handshakes

TEST_F(Tls, TheHandshakeSettlesOnTls13OrTls12AndRefusesOlderVersions)
{
    Listener listener = listen_loopback();
    // The suite is whichever the library's configuration puts first; both
    // ends name the same one, in the IANA form.
    struct Case {
        TlsVersion version;
        bool accepted;
        std::string summary; // how the summary begins
    };
    const Case cases[] = {
        {TlsVersion::Any, true, "TLS 1.3 TLS_"},
        {TlsVersion::Tls1_3, true, "TLS 1.3 TLS_"},
        {TlsVersion::Tls1_2, true, "TLS 1.2 TLS_ECDHE_ECDSA_WITH_"},
        {TlsVersion::Tls1_1, false, ""},
    };
    for (const Case& c : cases) {
        Ends ends = connect_to(listener);
        std::unique_ptr<TlsTransport> server = TlsTransport::for_control(ends.server.get());
        ASSERT_NE(server, nullptr);
        TlsOptions options;
        options.version = c.version;
        const Handshakes done = handshake_both(*server, ends.client, options);
        EXPECT_EQ(done.client, c.accepted) << c.summary << ends.client.tls_failure();
        if (c.accepted) {
            EXPECT_EQ(done.server, IoResult::Done) << server->failure();
            EXPECT_EQ(server->summary().rfind(c.summary, 0), 0u) << server->summary();
            EXPECT_EQ(server->summary(), ends.client.tls_summary());
        } else {
            EXPECT_EQ(done.server, IoResult::Failed);
            EXPECT_EQ(server->refusal(), TlsRefusal::Protocol);
            EXPECT_EQ(server->failure(), "unsupported protocol");
        }
    }
}

TEST_F(Tls, TheChainFileSendsItsIntermediateWithTheCertificate)
{
    Listener listener = listen_loopback();
    TlsOptions checked;
    checked.authority = credentials.authority;
    {
        Ends ends = connect_to(listener);
        std::unique_ptr<TlsTransport> server = TlsTransport::for_control(ends.server.get());
        const Handshakes done = handshake_both(*server, ends.client, checked);
        EXPECT_TRUE(done.client) << ends.client.tls_failure();
        EXPECT_EQ(done.server, IoResult::Done);
        EXPECT_EQ(ends.client.tls_peer_name(), "localhost");
    }
    // Without the intermediate the client cannot reach the authority.
    TlsFile file = TlsFile::Certificate;
    std::string problem;
    ASSERT_TRUE(platform::tls_server_install(credentials.leaf, credentials.key, &file, &problem)) << problem;
    Ends ends = connect_to(listener);
    std::unique_ptr<TlsTransport> server = TlsTransport::for_control(ends.server.get());
    const Handshakes done = handshake_both(*server, ends.client, checked);
    EXPECT_FALSE(done.client);
    EXPECT_EQ(ends.client.tls_failure(), "certificate verify failed");
}

TEST_F(Tls, AStalledHandshakeEndsAtItsDeadlineAndGarbageAtOnce)
{
    Listener listener = listen_loopback();
    {
        // A client that connects and says nothing.
        Ends ends = connect_to(listener);
        std::unique_ptr<TlsTransport> server = TlsTransport::for_control(ends.server.get());
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(server->handshake(Deadline::after_ms(300), {}), IoResult::TimedOut);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 3000ms);
    }
    {
        // Plain text where a ClientHello belongs.
        Ends ends = connect_to(listener);
        ASSERT_TRUE(ends.client.send_raw("USER bob\r\nPASS secret\r\n"));
        std::unique_ptr<TlsTransport> server = TlsTransport::for_control(ends.server.get());
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(server->handshake(Deadline::after_ms(10000), {}), IoResult::Failed);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3000ms);
        EXPECT_EQ(server->refusal(), TlsRefusal::Protocol);
        EXPECT_EQ(server->failure(), "wrong version number");
    }
    {
        // A client that closes in the middle of the handshake.
        Ends ends = connect_to(listener);
        ASSERT_TRUE(ends.client.send_raw(std::string("\x16\x03\x01\x02\x00\x01", 6)));
        ends.client.close();
        std::unique_ptr<TlsTransport> server = TlsTransport::for_control(ends.server.get());
        EXPECT_EQ(server->handshake(Deadline::after_ms(10000), {}), IoResult::Failed);
    }
}

// ---------------------------------------------------------------- the ends of a stream

TEST_F(Tls, AStreamEndsByCloseNotifyAndABareCloseIsACut)
{
    Listener listener = listen_loopback();
    for (const bool notify : {true, false}) {
        Control control = secured_control(listener);
        ASSERT_NE(control.transport, nullptr);
        const std::string upload(300000, 'u');
        ASSERT_TRUE(control.ends.client.send_raw(upload));
        if (notify)
            control.ends.client.close();
        else
            control.ends.client.close_without_notify();
        IoResult end = IoResult::Done;
        EXPECT_EQ(receive_all(*control.transport, &end), upload) << notify;
        EXPECT_EQ(end, notify ? IoResult::Closed : IoResult::Truncated);
        EXPECT_TRUE(control.transport->peer_closed());
    }
    // The server's end: its close_notify comes before the close.
    Control control = secured_control(listener);
    ASSERT_NE(control.transport, nullptr);
    ASSERT_EQ(control.transport->send_all("bye\r\n", 5, 5000), IoResult::Done);
    control.transport->finish(5000);
    control.ends.server.close();
    EXPECT_EQ(control.ends.client.read_all(), "bye\r\n");
    EXPECT_TRUE(control.ends.client.tls_close_notify_received());
    EXPECT_FALSE(control.ends.client.tls_truncated());
}

// ---------------------------------------------------------------- resumption

TEST_F(Tls, ADataConnectionMustResumeItsOwnControlConnectionsSession)
{
    Listener listener = listen_loopback();
    for (const TlsVersion version : {TlsVersion::Tls1_3, TlsVersion::Tls1_2}) {
        SCOPED_TRACE(version == TlsVersion::Tls1_3 ? "TLS 1.3" : "TLS 1.2");
        TlsOptions controlOptions;
        controlOptions.version = version;
        Control control = secured_control(listener, controlOptions);
        Control stranger = secured_control(listener, controlOptions);
        ASSERT_NE(control.transport, nullptr);
        ASSERT_NE(stranger.transport, nullptr);
        const TlsSession own = control.ends.client.tls_session();
        const TlsSession foreign = stranger.ends.client.tls_session();
        ASSERT_NE(own, nullptr);
        ASSERT_NE(foreign, nullptr);
        struct Case {
            const char* what;
            TlsSession offered;
            bool required;
            bool accepted;
            bool resumed;
        };
        const Case cases[] = {
            {"its own session", own, true, true, true},
            {"its own session again", own, true, true, true},
            {"a fresh session", nullptr, true, false, false},
            {"another client's session", foreign, true, false, false},
            {"a fresh session, resumption not required", nullptr, false, true, false},
        };
        for (const Case& c : cases) {
            Ends data = connect_to(listener);
            std::unique_ptr<TlsTransport> server = control.transport->for_data(data.server.get(), c.required, false);
            ASSERT_NE(server, nullptr);
            TlsOptions options = controlOptions;
            options.resume = c.offered;
            const Handshakes done = handshake_both(*server, data.client, options);
            EXPECT_TRUE(done.client) << c.what << ": " << data.client.tls_failure();
            EXPECT_EQ(done.server, c.accepted ? IoResult::Done : IoResult::Failed) << c.what;
            EXPECT_EQ(server->refusal(), c.accepted ? TlsRefusal::None : TlsRefusal::NotResumed) << c.what;
            EXPECT_EQ(server->resumed(), c.resumed) << c.what;
            EXPECT_EQ(data.client.tls_resumed(), c.resumed) << c.what;
            if (!c.accepted) {
                // Refused before any byte moves: the server closes.
                server->finish(1000);
                data.server.close();
                EXPECT_EQ(data.client.read_all(1000ms), "") << c.what;
                continue;
            }
            ASSERT_EQ(server->send_all("data", 4, 5000), IoResult::Done);
            server->finish(5000);
            data.server.close();
            EXPECT_EQ(data.client.read_all(), "data") << c.what;
        }
    }
}

TEST_F(Tls, AReloadServesNewHandshakesAndLeavesOlderConnectionsTheirs)
{
    Listener listener = listen_loopback();
    Control before = secured_control(listener);
    ASSERT_NE(before.transport, nullptr);
    EXPECT_EQ(before.ends.client.tls_peer_name(), "localhost");
    const TlsSession session = before.ends.client.tls_session();

    const TestCredentials renewed = make_test_credentials(dir.path(), "renewed", "renewed.localhost");
    TlsFile file = TlsFile::Certificate;
    std::string problem;
    ASSERT_TRUE(platform::tls_server_install(renewed.chain, renewed.key, &file, &problem)) << problem;
    // A pair that cannot serve leaves the one in place.
    EXPECT_FALSE(platform::tls_server_install(renewed.chain, credentials.key, &file, &problem));
    EXPECT_EQ(file, TlsFile::Key);
    EXPECT_NE(problem.find("does not match"), std::string::npos) << problem;
    EXPECT_TRUE(platform::tls_server_ready());

    Control after = secured_control(listener);
    EXPECT_EQ(after.ends.client.tls_peer_name(), "renewed.localhost");
    // The older control connection's data connections still resume its session.
    Ends data = connect_to(listener);
    std::unique_ptr<TlsTransport> server = before.transport->for_data(data.server.get(), true, false);
    TlsOptions options;
    options.resume = session;
    const Handshakes done = handshake_both(*server, data.client, options);
    EXPECT_TRUE(done.client);
    EXPECT_EQ(done.server, IoResult::Done) << server->failure();
    EXPECT_EQ(data.client.tls_peer_name(), "localhost");
}

// ---------------------------------------------------------------- input and files

TEST_F(Tls, InputHeldInsideTheLibraryIsInputWhileTheSocketIsQuiet)
{
    Listener listener = listen_loopback();
    Control control = secured_control(listener);
    ASSERT_NE(control.transport, nullptr);
    TlsTransport& server = *control.transport;
    EXPECT_EQ(server.wait_readable(Deadline::after_ms(100)), platform::WaitResult::TimedOut);
    ASSERT_TRUE(control.ends.client.send_raw("NOOP\r\nPWD\r\n"));
    ASSERT_EQ(server.wait_readable(Deadline::after_ms(5000)), platform::WaitResult::Ready);
    char piece[6];
    std::size_t count = 0;
    ASSERT_EQ(server.receive_now(piece, sizeof piece, &count), IoResult::Done);
    EXPECT_EQ(std::string(piece, count), "NOOP\r\n");
    // The rest of the record: held by the library, the socket empty.
    EXPECT_EQ(server.pending(), 5u);
    EXPECT_EQ(server.wait_readable(Deadline::after_ms(0)), platform::WaitResult::Ready);
    // As the watched connection of a wait on another socket: its input.
    Ends other = connect_to(listener);
    EXPECT_EQ(platform::wait_socket(other.server.get(), platform::Direction::Read, Deadline::after_ms(1000),
                                    platform::Watch{&server, true}),
              platform::WaitResult::WatchedInput);
    char rest[64];
    ASSERT_EQ(server.receive_now(rest, sizeof rest, &count), IoResult::Done);
    EXPECT_EQ(std::string(rest, count), "PWD\r\n");
    EXPECT_EQ(server.pending(), 0u);
    EXPECT_EQ(server.receive_now(rest, sizeof rest, &count), IoResult::WouldBlock);
    EXPECT_EQ(server.wait_readable(Deadline::after_ms(100)), platform::WaitResult::TimedOut);
}

TEST_F(Tls, FileContentsAreEncryptedFromTheCopyBuffer)
{
    Listener listener = listen_loopback();
    Control control = secured_control(listener);
    ASSERT_NE(control.transport, nullptr);
    std::string content;
    for (std::size_t i = 0; content.size() < 3 * platform::COPY_BLOCK + 17; ++i)
        content += std::to_string(i) + ",";
    write_file(dir / "file.bin", content);
    platform::Descriptor folder = platform::open_directory(dir.path().c_str());
    platform::File file = platform::file_open_read(folder.get(), "file.bin");
    ASSERT_TRUE(file.valid());
    alignas(4096) static char copyBuffer[platform::COPY_BLOCK];
    std::size_t sent = 0;
    for (const platform::SendMethod method : {platform::SendMethod::Copy, platform::SendMethod::Sendfile}) {
        // From offset 5 on: what REST leaves to send.
        ASSERT_EQ(control.transport->send_file(file, 5, content.size() - 5, 5000, method, copyBuffer, &sent),
                  platform::FileSend::Sent);
        EXPECT_EQ(sent, content.size() - 5);
        EXPECT_EQ(control.ends.client.read_until(content.substr(content.size() - 8)), content.substr(5));
    }
    // Past the end of the file: what it still holds, then FileEnded.
    EXPECT_EQ(control.transport->send_file(file, content.size() - 3, 10, 5000, platform::SendMethod::Copy,
                                           copyBuffer, &sent),
              platform::FileSend::FileEnded);
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(control.transport->send_file(file, 0, 10, 5000, platform::SendMethod::Copy, nullptr, &sent),
              platform::FileSend::FileFailed);
}

} // namespace
