// Test support: temporary roots, real settings files, the real server binary
// started on a free loopback port, and raw clients for the control and data
// connections. Every wait here is bounded in time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kt {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

inline constexpr Millis DEFAULT_TIMEOUT = 5000ms;
// What every program a test starts gets in its environment unless the test
// says otherwise: no session bus. With a display, libdbus would otherwise
// start a bus of its own through it (where dbus-x11 is installed), whose
// threads ThreadSanitizer reports as races inside libdbus.
inline constexpr const char* SESSION_BUS_VARIABLE = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr const char* NO_SESSION_BUS = "disabled:";

// UndefinedBehaviorSanitizer, built in beside AddressSanitizer, checks a
// dynamic type it has not met before by reading the object through a pipe of
// its own: a server with no descriptor left fails such a check and ends
// there. Tests that use up the server's descriptors are skipped in that build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool TYPE_CHECKS_NEED_DESCRIPTORS = true;
#else
inline constexpr bool TYPE_CHECKS_NEED_DESCRIPTORS = false;
#endif

// A directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
[[nodiscard]] std::string read_file(const std::string& path);
[[nodiscard]] bool exists(const std::string& path);
void make_dir(const std::string& path);
// The names of the entries in a folder, sorted.
[[nodiscard]] std::vector<std::string> sorted_names(const std::string& folder);

// An Argon2id hash string of password at the server's own cost (the
// least the server accepts), made once per password and test process.
[[nodiscard]] std::string password_hash(const std::string& password);

struct TestAccount {
    std::string name;
    std::string password;
    // A hash string to write as it is; when empty, one is made from password.
    std::string hash = {};
    // Further lines of the account's table (root = "...", read_only = true).
    std::string extra = {};
};

// Top-level settings lines for the session limits that tests start with:
// failed logins are answered at once and never close the connection.
inline const std::string TEST_LIMITS = "login_failure_delay = 0\nmax_login_failures = 0\n";

// The text of a settings file, with limits (whole lines of top-level keys).
// A listenAddress that starts with "[" is a TOML list, written as it is.
// Tables after the accounts (an "[anonymous]" table) are written as they are.
[[nodiscard]] std::string settings_text(int port, const std::string& root, const std::vector<TestAccount>& accounts,
                                        const std::string& listenAddress = "127.0.0.1",
                                        const std::string& limits = TEST_LIMITS, const std::string& tables = "");

// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int free_port();
// True when process pid holds a listening TCP socket (IPv4 or IPv6) on the
// local port. It looks at the process's own descriptors, so unlike a
// connection to the port it can neither meet another process's listener that
// has taken the port since, nor be taken for a data connection by one.
[[nodiscard]] bool process_listens_on(int pid, int port);

// Path of the server binary under test.
[[nodiscard]] std::string server_binary();

// A child process with its standard output and error read line by line.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts binary with args; extraEnv entries are NAME=value, replacing an
    // inherited NAME, or NAME alone, removing it; stdinText is written to its
    // standard input, which is then closed.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
               const std::string& stdinText = "");
    // Waits for the process to end; the exit code, or -signal, or nullopt on timeout.
    std::optional<int> wait_exit(Millis timeout = DEFAULT_TIMEOUT);
    void signal(int signalNumber);
    // For the next start: caps the size of any file the process writes
    // (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write beyond it fails
    // as on a full disk).
    void limit_file_size(std::uint64_t bytes) { fileSizeLimit_ = bytes; }
    // For the next start: caps the process's descriptors (RLIMIT_NOFILE), so
    // that an accept or a socket beyond them fails with EMFILE.
    void limit_open_files(std::uint64_t count) { openFileLimit_ = count; }
    // For the next start: lowers only the soft descriptor limit, leaving
    // the hard limit the process may raise it to as it is.
    void limit_open_files_soft(std::uint64_t count) { openFileSoftLimit_ = count; }
    // For the next start: standard output is not read until release_output,
    // so that the process finds it full once the pipe is, as with a reader
    // that has stopped. Reading starts at the latest when the process ends.
    void hold_output() { holdOutput_ = true; }
    // For the next start: standard output is a stream socket (as a service
    // manager's journal gives it) instead of a pipe.
    void output_to_socket() { outputToSocket_ = true; }
    // For the next start: the process runs in folder (its working directory).
    void work_in(const std::string& folder) { workingDirectory_ = folder; }
    // For the next start (as root): the process runs as user uid and group
    // gid with no supplementary groups and no capabilities, as a user who
    // starts the program by hand.
    void run_as(unsigned uid, unsigned gid) { runAs_ = std::make_pair(uid, gid); }
    void release_output();
    [[nodiscard]] bool running();
    [[nodiscard]] int pid() const { return pid_; }

    // Lines seen so far (without their line feed).
    [[nodiscard]] std::vector<std::string> out_lines();
    [[nodiscard]] std::vector<std::string> err_lines();
    // Waits until a line of standard output satisfies pred; its index, or
    // nullopt when the time runs out or the output ends without one.
    std::optional<std::size_t> wait_out(const std::function<bool(const std::string&)>& pred,
                                        Millis timeout = DEFAULT_TIMEOUT, std::size_t from = 0);
    std::optional<std::size_t> wait_out_line(const std::string& exact, Millis timeout = DEFAULT_TIMEOUT,
                                             std::size_t from = 0);
    // Waits until a line of standard error equals exact; its index.
    std::optional<std::size_t> wait_err_line(const std::string& exact, Millis timeout = DEFAULT_TIMEOUT,
                                             std::size_t from = 0);
    // Waits until standard output has at least count lines.
    bool wait_out_count(std::size_t count, Millis timeout = DEFAULT_TIMEOUT);

private:
    void reader(int fd, std::vector<std::string>* lines);

    int pid_ = -1;
    std::optional<std::uint64_t> fileSizeLimit_;
    std::optional<std::uint64_t> openFileLimit_;
    std::optional<std::uint64_t> openFileSoftLimit_;
    bool holdOutput_ = false;
    bool outputToSocket_ = false;
    std::string workingDirectory_;
    std::optional<std::pair<unsigned, unsigned>> runAs_;
    bool outHeld_ = false;
    int exitStatus_ = 0;
    bool exited_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    bool outClosed_ = false;
    std::thread outReader_;
    std::thread errReader_;
};

// The real server on a free loopback port, with a temporary root and a real
// settings file. Stopped with SIGTERM when it goes out of scope.
class Server {
public:
    struct Options {
        std::vector<TestAccount> accounts = {{"bob", "secret"}};
        std::vector<std::string> extraArgs = {"--headless"};
        std::vector<std::string> extraEnv;
        // One address, or a TOML list of them ("[\"127.0.0.1\", \"::1\"]").
        std::string listenAddress = "127.0.0.1";
        // Top-level lines for the session limits (and any other top-level key).
        std::string limits = TEST_LIMITS;
        // Largest file the server may write; none when unset.
        std::optional<std::uint64_t> fileSizeLimit;
        // Most descriptors the server may have open; no limit of ours when unset.
        std::optional<std::uint64_t> openFileLimit;
        // The soft limit alone (the hard one stays as it is); none when unset.
        std::optional<std::uint64_t> openFileSoftLimit;
        // Folders made beside the root before the start (relative to the
        // settings file's folder, as an account's root may name them).
        std::vector<std::string> folders;
        // The folder served as the root instead of the server's own (two
        // servers on one storage).
        std::string sharedRoot;
        // Tables written after the accounts ("[anonymous]\nroot = ...").
        std::string tables;
    };
    Server();
    explicit Server(Options options);
    ~Server();

    [[nodiscard]] int port() const { return port_; }
    // The folder that stands for the root directory.
    [[nodiscard]] std::string root() const { return dir_.path() + "/root"; }
    [[nodiscard]] std::string root_path(const std::string& relative) const { return root() + "/" + relative; }
    [[nodiscard]] const std::string& settings_path() const { return settingsPath_; }
    // A folder beside the root, in the settings file's folder.
    [[nodiscard]] std::string folder(const std::string& name) const { return dir_.path() + "/" + name; }
    [[nodiscard]] Process& process() { return *process_; }
    [[nodiscard]] bool started() const { return started_; }
    // Sends SIGTERM and waits; the exit code.
    std::optional<int> stop(Millis timeout = DEFAULT_TIMEOUT);

private:
    TempDir dir_;
    std::string settingsPath_;
    int port_ = 0;
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<Process> process_ = std::make_unique<Process>();
};

// TLS on a test's connections (tests/support/tls_test_support.cpp): the
// client's side of the handshake, over OpenSSL.
enum class TlsVersion {
    Any,    // whatever the library offers by default (TLS 1.2 and 1.3)
    Tls1_1, // TLS 1.1 alone (with the library's lowest security level, so that it is offered at all)
    Tls1_2, // TLS 1.2 alone
    Tls1_3, // TLS 1.3 alone
};
// A TLS session a client holds and can offer to resume (a control
// connection's, for its data connections); shared, empty for none.
struct TlsSessionData;
using TlsSession = std::shared_ptr<TlsSessionData>;
struct TlsOptions {
    TlsVersion version = TlsVersion::Any;
    // Offered for resumption when set.
    TlsSession resume;
    // A PEM file of the authority the server's chain must lead to (the name
    // checked is "localhost"); when empty the chain is not checked.
    std::string authority;
};
struct TlsState;
struct TlsStateFree {
    void operator()(TlsState* state) const;
};

// A raw TCP client, reading with time limits; TLS from start_tls on.
class Connection {
public:
    Connection() = default;
    // Takes ownership of a connected descriptor.
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;

    // Connects to address:port (IPv4 or IPv6 text), from sourceAddress when
    // one is given.
    bool connect(int port, const std::string& address = "127.0.0.1", const std::string& sourceAddress = "");
    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    bool send_raw(const std::string& bytes);
    // Reads until the received bytes end with terminator; what arrived (with
    // the terminator), or what arrived before the time ran out or the peer closed.
    std::string read_until(const std::string& terminator, Millis timeout = DEFAULT_TIMEOUT);
    // Reads everything until the peer closes (bounded by timeout and maxBytes).
    std::string read_all(Millis timeout = DEFAULT_TIMEOUT, std::size_t maxBytes = 1u << 30);
    // Reads whatever arrives within timeout.
    std::string read_for(Millis timeout);
    // Hands everything that arrives to sink, piece by piece, until the peer
    // closes, the connection fails or the time runs out; the byte count, and
    // in *closed whether it ended with an orderly close. For transfers too
    // large to hold in memory.
    std::uint64_t read_stream(const std::function<void(const char*, std::size_t)>& sink,
                              Millis timeout = DEFAULT_TIMEOUT, bool* closed = nullptr);
    // True when the peer closes within timeout with nothing more sent.
    bool closed_by_peer(Millis timeout = DEFAULT_TIMEOUT);
    void close();
    // Closes with a reset instead of an orderly close.
    void reset();

    [[nodiscard]] std::string local_address() const;

    // From now on the connection speaks TLS, as its client: the handshake,
    // within timeout. False (with tls_failure() saying why) when it fails.
    bool start_tls(const TlsOptions& options = {}, Millis timeout = DEFAULT_TIMEOUT);
    [[nodiscard]] bool secured() const { return tls_ != nullptr; }
    // After start_tls: the version and suite ("TLS 1.3 TLS_AES_256_GCM_SHA384").
    [[nodiscard]] std::string tls_summary() const;
    // After start_tls: whether the handshake resumed the offered session.
    [[nodiscard]] bool tls_resumed() const;
    // The session as it stands (for TLS 1.3 complete once a reply has been
    // read after the handshake, which brings the server's ticket).
    [[nodiscard]] TlsSession tls_session() const;
    // The common name of the server's certificate.
    [[nodiscard]] std::string tls_peer_name() const;
    // Why the last start_tls failed (the library's reason).
    [[nodiscard]] const std::string& tls_failure() const { return tlsFailure_; }
    // Whether the server's close_notify has been read, and whether its
    // stream ended without one (cut).
    [[nodiscard]] bool tls_close_notify_received() const;
    [[nodiscard]] bool tls_truncated() const;
    // Closes the TCP connection without a close_notify first: the stream is
    // cut, as a client that is killed cuts it.
    void close_without_notify();

private:
    // One receive within deadline: the count (> 0), 0 at the peer's orderly
    // end (its FIN; under TLS its close_notify), -1 when the connection
    // failed, was reset or (under TLS) cut, -2 when the time ran out.
    std::ptrdiff_t receive(char* buffer, std::size_t capacity, std::chrono::steady_clock::time_point deadline);
    std::ptrdiff_t tls_receive(char* buffer, std::size_t capacity, std::chrono::steady_clock::time_point deadline);
    bool tls_send(const std::string& bytes);
    void tls_close(bool notify);

    int fd_ = -1;
    std::string pending_;
    std::unique_ptr<TlsState, TlsStateFree> tls_;
    std::string tlsFailure_;
};

// An FTP control connection: replies are read up to their closing LF CR.
class FtpClient {
public:
    bool connect(int port, const std::string& sourceAddress = "");
    // Connects to the server at address (IPv4 or IPv6 text) instead of 127.0.0.1.
    bool connect_to(const std::string& address, int port);
    // The banner, read once after connecting.
    [[nodiscard]] const std::string& banner() const { return banner_; }
    // Sends line followed by CR LF and returns the reply.
    std::string command(const std::string& line, Millis timeout = DEFAULT_TIMEOUT);
    // Sends bytes as they are and returns the reply.
    std::string raw_command(const std::string& bytes, Millis timeout = DEFAULT_TIMEOUT);
    std::string read_reply(Millis timeout = DEFAULT_TIMEOUT);
    // USER and PASS; true when logged in.
    bool login(const std::string& name, const std::string& password);
    // PORT naming the listener; the reply.
    std::string port(const class DataListener& listener);
    // AUTH TLS, and on its 234 the handshake; true when secured.
    bool auth_tls(const TlsOptions& options = {});
    // The control connection's TLS session, to offer on data connections.
    [[nodiscard]] TlsSession tls_session() const { return connection_.tls_session(); }
    [[nodiscard]] Connection& connection() { return connection_; }

protected:
    // Replies end in CR LF and may span lines (the standard dialect).
    bool standard_ = false;

private:
    Connection connection_;
    std::string banner_;
};

// A control connection to the standard dialect: every reply line ends in CR
// LF, and a reply of several lines ("211-" … "211 End") is read whole.
class StdClient : public FtpClient {
public:
    StdClient() { standard_ = true; }
};

// The client's end of an active-mode data connection: a listener the server
// connects to after PORT.
class DataListener {
public:
    // Listens on address:port (0 for any free port). A receiveBuffer other
    // than 0 sets the receive buffer of the connections it accepts, to make
    // a slow reader that the server can fill.
    explicit DataListener(const std::string& address = "127.0.0.1", int port = 0, int receiveBuffer = 0);
    // False when the address or port could not be taken.
    [[nodiscard]] bool listening() const { return fd_ >= 0; }
    ~DataListener();
    DataListener(const DataListener&) = delete;
    // The PORT argument naming this listener, h1,h2,h3,h4,p1,p2.
    [[nodiscard]] std::string port_argument() const;
    // The EPRT argument naming this listener: |1|address|port| or |2|address|port|.
    [[nodiscard]] std::string eprt_argument() const;
    [[nodiscard]] int port() const { return port_; }
    // Accepts the server's connection.
    std::optional<Connection> accept(Millis timeout = DEFAULT_TIMEOUT);
    void close();

private:
    int fd_ = -1;
    int port_ = 0;
    std::string address_;
};

// One data command seen from the client: the first reply, what came over the
// data connection (empty when none was made), and the final reply.
struct TransferResult {
    std::string preliminary;
    bool connected = false;
    std::string data;
    std::string final;
};

// Sends a data command (LIST, RETR) after PORT naming listener, accepts the
// server's data connection, reads it to its end, then the final reply.
// When the first reply is not 150 nothing more is read.
TransferResult receive_transfer(FtpClient& client, DataListener& listener, const std::string& command);
// The same without the PORT: the endpoint is whatever the session has.
TransferResult receive_data(FtpClient& client, DataListener& listener, const std::string& command);
// Sends STOR (or any upload command) after PORT naming listener, accepts
// the data connection, sends upload and closes it, then reads the final reply.
TransferResult send_transfer(FtpClient& client, DataListener& listener, const std::string& command,
                             const std::string& upload);

// A PORT argument naming a loopback port where nothing listens.
[[nodiscard]] std::string closed_port_argument();

// PROXY protocol headers as a TCP balancer sends them, for tests that play
// the balancer. Addresses are numeric text, both of one family (TCP4 or
// TCP6 follows from it). tlvs are appended to a version 2 header as they
// are, and counted in its length.
[[nodiscard]] std::string proxy_v1_header(const std::string& source, int sourcePort, const std::string& destination,
                                          int destinationPort);
[[nodiscard]] std::string proxy_v2_header(const std::string& source, int sourcePort, const std::string& destination,
                                          int destinationPort, const std::string& tlvs = "");
// A version 2 header of the balancer's own (LOCAL): it names no client.
[[nodiscard]] std::string proxy_v2_local_header();

// A fixture: the real server and one client logged in as bob.
class LoggedInTest : public ::testing::Test {
protected:
    Server server;
    FtpClient client;

    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("bob", "secret"));
    }
    // The local path of a name under the root.
    [[nodiscard]] std::string at(const std::string& relative) const { return server.root_path(relative); }
};

// The line a console server writes on standard error once it listens.
inline const std::string LISTENING_PREFIX = "kavlune-ftpd: listening on ";
// The lines of standard error after that start line (what went wrong later).
[[nodiscard]] std::vector<std::string> errors_after_start(Process& process);

// Text of a reply byte for byte, for messages of failed assertions.
[[nodiscard]] std::string printable(const std::string& bytes);

} // namespace kt
