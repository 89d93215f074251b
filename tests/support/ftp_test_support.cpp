// Test support: processes, settings files and loopback clients.
#include "ftp_test_support.h"

#include "session/password_cost.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_readable(int fd, Clock::time_point deadline)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

sockaddr_in endpoint(const std::string& address, int port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
}

bool is_ipv6(const std::string& address)
{
    return address.find(':') != std::string::npos;
}

// A socket address of either family; its length.
socklen_t any_endpoint(const std::string& address, int port, sockaddr_storage* out)
{
    *out = {};
    if (!is_ipv6(address)) {
        const sockaddr_in v4 = endpoint(address, port);
        std::memcpy(out, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
    std::memcpy(out, &v6, sizeof v6);
    return sizeof v6;
}

} // namespace

// ---------------------------------------------------------------- files

TempDir::TempDir()
{
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kavlune-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        std::abort();
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Make everything removable again (tests may take rights away).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found &&
           std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::none;
}

void make_dir(const std::string& path)
{
    std::filesystem::create_directories(path);
}

std::vector<std::string> sorted_names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string password_hash(const std::string& password)
{
    // The server refuses hashes below its own cost; each test process
    // makes one per password and reuses it.
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    std::lock_guard lock(mutex);
    if (auto found = made.find(password); found != made.end())
        return found->second;
    if (sodium_init() < 0)
        std::abort();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.c_str(), password.size(), PASSWORD_PASSES, PASSWORD_MEMORY_BYTES,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        std::abort();
    made.emplace(password, hash);
    return hash;
}

std::string settings_text(int port, const std::string& root, const std::vector<TestAccount>& accounts,
                          const std::string& listenAddress, const std::string& limits, const std::string& tables)
{
    std::ostringstream text;
    text << "port = " << port << "\n";
    // A list of addresses is written as it is.
    if (!listenAddress.empty() && listenAddress[0] == '[')
        text << "listen_address = " << listenAddress << "\n";
    else
        text << "listen_address = \"" << listenAddress << "\"\n";
    text << "root = \"" << root << "\"\n";
    text << limits;
    for (const TestAccount& account : accounts) {
        text << "\n[[account]]\n";
        text << "name = \"" << account.name << "\"\n";
        text << "password_hash = \"" << (account.hash.empty() ? password_hash(account.password) : account.hash)
             << "\"\n";
        text << account.extra;
    }
    if (!tables.empty())
        text << "\n" << tables;
    return text.str();
}

int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where = endpoint("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    ::close(fd);
    return ntohs(where.sin_port);
}

bool process_listens_on(int pid, int port)
{
    // The inodes of the process's sockets ("socket:[1234]").
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    // Lines of /proc/net/tcp and tcp6: "sl local:port remote:port state
    // tx:rx tr:when retransmits uid timeout inode ...", state 0A for LISTEN.
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos)
                continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode) != 0)
                return true;
        }
    }
    return false;
}

std::string server_binary()
{
    if (const char* fromEnv = std::getenv("KAVLUNE_FTPD"))
        return fromEnv;
    return KAVLUNE_FTPD_BINARY;
}

// ---------------------------------------------------------------- processes

Process::~Process()
{
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit(DEFAULT_TIMEOUT);
    }
    release_output();
    if (outReader_.joinable())
        outReader_.join();
    if (errReader_.joinable())
        errReader_.join();
}

bool Process::start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    const std::string& stdinText)
{
    const std::optional<std::uint64_t> fileSizeLimit = fileSizeLimit_;
    const std::optional<std::uint64_t> openFileLimit = openFileLimit_;
    const std::string workingDirectory = workingDirectory_;
    const std::optional<std::pair<unsigned, unsigned>> runAs = runAs_;
    const std::optional<std::uint64_t> openFileSoftLimit = openFileSoftLimit_;
    outHeld_ = holdOutput_;
    int outPipe[2], errPipe[2], inPipe[2];
    const bool outMade = outputToSocket_ ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outPipe) == 0
                                         : ::pipe2(outPipe, O_CLOEXEC) == 0;
    if (!outMade || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0)
        return false;
    // An entry of extraEnv replaces the inherited variable of its name; a
    // name without "=" removes it. Every program runs without a session bus
    // unless the test names one (NO_SESSION_BUS).
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries{std::string(SESSION_BUS_VARIABLE) + "=" + NO_SESSION_BUS};
    entries.insert(entries.end(), extraEnv.begin(), extraEnv.end());
    auto last_of = [&entries, &name_of](const std::string& name) {
        const std::string* found = nullptr;
        for (const std::string& entry : entries) {
            if (name_of(entry) == name)
                found = &entry;
        }
        return found;
    };
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string inherited = *e;
        if (last_of(name_of(inherited)) == nullptr)
            envStore.push_back(inherited);
    }
    for (const std::string& entry : entries) {
        if (last_of(name_of(entry)) == &entry && entry.find('=') != std::string::npos)
            envStore.push_back(entry);
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Only the standard streams go to the program: a descriptor that the
        // test process inherited from its own parent (a shell, ctest, a CI
        // runner) would take a number the program counts on.
        (void)::close_range(3, ~0u, 0);
        if (fileSizeLimit) {
            // Both survive exec: an ignored signal stays ignored.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(*fileSizeLimit), static_cast<rlim_t>(*fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (openFileLimit) {
            rlimit limit{static_cast<rlim_t>(*openFileLimit), static_cast<rlim_t>(*openFileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
            ::_exit(126);
        // Groups first, while the process may still change them.
        if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(runAs->second) != 0 || ::setuid(runAs->first) != 0))
            ::_exit(126);
        if (openFileSoftLimit) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(*openFileSoftLimit);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);
    if (!stdinText.empty())
        (void)!::write(inPipe[1], stdinText.data(), stdinText.size());
    ::close(inPipe[1]);
    outReader_ = std::thread(&Process::reader, this, outPipe[0], &out_);
    errReader_ = std::thread(&Process::reader, this, errPipe[0], &err_);
    return true;
}

void Process::release_output()
{
    {
        std::lock_guard lock(mutex_);
        outHeld_ = false;
    }
    changed_.notify_all();
}

void Process::reader(int fd, std::vector<std::string>* lines)
{
    if (lines == &out_) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !outHeld_; });
    }
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines->push_back(partial.substr(0, newline));
            partial.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    if (!partial.empty())
        lines->push_back(partial);
    if (lines == &out_)
        outClosed_ = true;
    changed_.notify_all();
    ::close(fd);
}

std::optional<int> Process::wait_exit(Millis timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = Clock::now() + timeout;
    while (!exited_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    // What the process left in its output can be read now.
    release_output();
    if (outReader_.joinable())
        outReader_.join();
    if (errReader_.joinable())
        errReader_.join();
    return exitStatus_;
}

void Process::signal(int signalNumber)
{
    if (pid_ > 0 && !exited_)
        ::kill(pid_, signalNumber);
}

bool Process::running()
{
    if (pid_ <= 0 || exited_)
        return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exited_ = true;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return true;
}

std::vector<std::string> Process::out_lines()
{
    std::lock_guard lock(mutex_);
    return out_;
}

std::vector<std::string> Process::err_lines()
{
    std::lock_guard lock(mutex_);
    return err_;
}

std::optional<std::size_t> Process::wait_out(const std::function<bool(const std::string&)>& pred, Millis timeout,
                                             std::size_t from)
{
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < out_.size(); ++i) {
            if (pred(out_[i])) {
                found = i;
                return true;
            }
        }
        return outClosed_;
    });
    return found;
}

std::optional<std::size_t> Process::wait_out_line(const std::string& exact, Millis timeout, std::size_t from)
{
    return wait_out([&](const std::string& line) { return line == exact; }, timeout, from);
}

std::optional<std::size_t> Process::wait_err_line(const std::string& exact, Millis timeout, std::size_t from)
{
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < err_.size(); ++i) {
            if (err_[i] == exact) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool Process::wait_out_count(std::size_t count, Millis timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.size() >= count; });
}

// ---------------------------------------------------------------- server

Server::Server() : Server(Options{}) {}

Server::Server(Options options)
{
    make_dir(root());
    for (const std::string& name : options.folders)
        make_dir(folder(name));
    settingsPath_ = dir_ / "kavlune-ftpd.toml";
    // A port that was free may be taken by the time the server binds it:
    // try a few.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        port_ = free_port();
        write_file(settingsPath_, settings_text(port_, options.sharedRoot.empty() ? root() : options.sharedRoot,
                                                 options.accounts, options.listenAddress, options.limits,
                                                 options.tables));
        process_ = std::make_unique<Process>();
        std::vector<std::string> args = {server_binary(), "--config", settingsPath_};
        args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
        if (options.fileSizeLimit)
            process_->limit_file_size(*options.fileSizeLimit);
        if (options.openFileLimit)
            process_->limit_open_files(*options.openFileLimit);
        if (options.openFileSoftLimit)
            process_->limit_open_files_soft(*options.openFileSoftLimit);
        if (!process_->start(args, options.extraEnv))
            continue;
        if (process_->wait_out([](const std::string& line) { return line.rfind("Server Started at Time:", 0) == 0; },
                              10000ms))
            started_ = true;
    }
}

Server::~Server()
{
    if (stopped_ || !started_)
        return;
    // Every test's server must stop cleanly: a crash, a hang in the stop or a
    // sanitizer report during the test shows up here.
    std::optional<int> code = stop();
    if (code != 0) {
        std::string errors;
        for (const std::string& line : process_->err_lines())
            errors += line + "\n";
        ADD_FAILURE() << "the server did not stop cleanly: "
                      << (code ? "exit code " + std::to_string(*code) : std::string("still running")) << "\n"
                      << errors;
    }
}

std::optional<int> Server::stop(Millis timeout)
{
    stopped_ = true;
    process_->signal(SIGTERM);
    return process_->wait_exit(timeout);
}

// ---------------------------------------------------------------- connections

Connection::~Connection()
{
    close();
}

Connection::Connection(Connection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)), tls_(std::move(other.tls_)),
      tlsFailure_(std::move(other.tlsFailure_))
{
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        pending_ = std::move(other.pending_);
        tls_ = std::move(other.tls_);
        tlsFailure_ = std::move(other.tlsFailure_);
        other.fd_ = -1;
    }
    return *this;
}

bool Connection::connect(int port, const std::string& address, const std::string& sourceAddress)
{
    close();
    fd_ = ::socket(is_ipv6(address) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    if (!sourceAddress.empty()) {
        sockaddr_storage source{};
        const socklen_t length = any_endpoint(sourceAddress, 0, &source);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), length) != 0) {
            close();
            return false;
        }
    }
    sockaddr_storage where{};
    const socklen_t length = any_endpoint(address, port, &where);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0) {
        close();
        return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool Connection::send_raw(const std::string& bytes)
{
    if (tls_)
        return tls_send(bytes);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::ptrdiff_t Connection::receive(char* buffer, std::size_t capacity, Clock::time_point deadline)
{
    if (fd_ < 0)
        return -1;
    if (tls_)
        return tls_receive(buffer, capacity, deadline);
    for (;;) {
        if (!wait_readable(fd_, deadline))
            return -2;
        const ssize_t n = ::recv(fd_, buffer, capacity, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

std::string Connection::read_until(const std::string& terminator, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t end = pending_.find(terminator);
        if (end != std::string::npos) {
            std::string got = pending_.substr(0, end + terminator.size());
            pending_.erase(0, end + terminator.size());
            return got;
        }
        char buffer[65536];
        const std::ptrdiff_t n = receive(buffer, sizeof buffer, deadline);
        if (n <= 0)
            break;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string got = std::move(pending_);
    pending_.clear();
    return got;
}

std::string Connection::read_all(Millis timeout, std::size_t maxBytes)
{
    auto deadline = Clock::now() + timeout;
    std::string got = std::move(pending_);
    pending_.clear();
    std::vector<char> buffer(1 << 20);
    while (got.size() < maxBytes) {
        const std::ptrdiff_t n = receive(buffer.data(), buffer.size(), deadline);
        if (n <= 0)
            break;
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
}

std::string Connection::read_for(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string got = std::move(pending_);
    pending_.clear();
    char buffer[65536];
    for (;;) {
        const std::ptrdiff_t n = receive(buffer, sizeof buffer, deadline);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

std::uint64_t Connection::read_stream(const std::function<void(const char*, std::size_t)>& sink, Millis timeout,
                                      bool* closed)
{
    auto deadline = Clock::now() + timeout;
    std::uint64_t total = pending_.size();
    if (!pending_.empty())
        sink(pending_.data(), pending_.size());
    pending_.clear();
    if (closed != nullptr)
        *closed = false;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const std::ptrdiff_t n = receive(buffer.data(), buffer.size(), deadline);
        if (n == 0 && closed != nullptr)
            *closed = true;
        if (n <= 0)
            break;
        sink(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    return total;
}

bool Connection::closed_by_peer(Millis timeout)
{
    if (!pending_.empty())
        return false;
    auto deadline = Clock::now() + timeout;
    char buffer[256];
    const std::ptrdiff_t n = receive(buffer, sizeof buffer, deadline);
    if (n == 0 || (n == -1 && (errno == ECONNRESET || errno == EPIPE)))
        return true;
    if (n < 0)
        return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return false;
}

void Connection::close()
{
    tls_close(true);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    pending_.clear();
}

void Connection::close_without_notify()
{
    tls_close(false);
    close();
}

void Connection::reset()
{
    tls_close(false);
    if (fd_ >= 0) {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close();
}

std::string Connection::local_address() const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, text, sizeof text);
    return text;
}

bool FtpClient::connect(int port, const std::string& sourceAddress)
{
    if (!connection_.connect(port, "127.0.0.1", sourceAddress))
        return false;
    banner_ = read_reply();
    return !banner_.empty();
}

bool FtpClient::connect_to(const std::string& address, int port)
{
    if (!connection_.connect(port, address))
        return false;
    banner_ = read_reply();
    return !banner_.empty();
}

std::string FtpClient::command(const std::string& line, Millis timeout)
{
    return raw_command(line + "\r\n", timeout);
}

std::string FtpClient::raw_command(const std::string& bytes, Millis timeout)
{
    if (!connection_.send_raw(bytes))
        return {};
    return read_reply(timeout);
}

std::string FtpClient::read_reply(Millis timeout)
{
    if (!standard_)
        return connection_.read_until("\n\r", timeout);
    std::string reply = connection_.read_until("\r\n", timeout);
    if (reply.size() < 4 || reply[3] != '-')
        return reply;
    // A multi-line reply ends with a line of the same code and a space.
    const std::string last = reply.substr(0, 3) + " ";
    for (;;) {
        const std::string line = connection_.read_until("\r\n", timeout);
        reply += line;
        if (line.empty() || line.rfind(last, 0) == 0 || line.size() < 2 || line.substr(line.size() - 2) != "\r\n")
            return reply;
    }
}

bool FtpClient::login(const std::string& name, const std::string& password)
{
    return command("USER " + name).rfind("331 ", 0) == 0 && command("PASS " + password).rfind("230 ", 0) == 0;
}

std::string FtpClient::port(const DataListener& listener)
{
    return command("PORT " + listener.port_argument());
}

bool FtpClient::auth_tls(const TlsOptions& options)
{
    return command("AUTH TLS").rfind("234 ", 0) == 0 && connection_.start_tls(options);
}

TransferResult receive_transfer(FtpClient& client, DataListener& listener, const std::string& command)
{
    TransferResult result;
    if (client.port(listener).rfind("200 ", 0) != 0) {
        result.preliminary = "(PORT refused)";
        return result;
    }
    return receive_data(client, listener, command);
}

TransferResult receive_data(FtpClient& client, DataListener& listener, const std::string& command)
{
    TransferResult result;
    result.preliminary = client.command(command);
    if (result.preliminary.rfind("150 ", 0) != 0)
        return result;
    if (std::optional<Connection> data = listener.accept()) {
        result.connected = true;
        result.data = data->read_all();
    }
    result.final = client.read_reply();
    return result;
}

TransferResult send_transfer(FtpClient& client, DataListener& listener, const std::string& command,
                             const std::string& upload)
{
    TransferResult result;
    if (client.port(listener).rfind("200 ", 0) != 0) {
        result.preliminary = "(PORT refused)";
        return result;
    }
    result.preliminary = client.command(command);
    if (result.preliminary.rfind("150 ", 0) != 0)
        return result;
    if (std::optional<Connection> data = listener.accept()) {
        result.connected = true;
        (void)data->send_raw(upload);
        data->close();
    }
    result.final = client.read_reply();
    return result;
}

DataListener::DataListener(const std::string& address, int port, int receiveBuffer) : address_(address)
{
    fd_ = ::socket(is_ipv6(address) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_storage where{};
    socklen_t length = any_endpoint(address, port, &where);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd_, 4) != 0) {
        close();
        return;
    }
    length = sizeof where;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    // The port sits at the same place in both families' addresses.
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&where)->sin_port);
}

DataListener::~DataListener()
{
    close();
}

void DataListener::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string DataListener::port_argument() const
{
    std::string text = address_;
    for (char& c : text) {
        if (c == '.')
            c = ',';
    }
    return text + "," + std::to_string(port_ / 256) + "," + std::to_string(port_ % 256);
}

std::string DataListener::eprt_argument() const
{
    return std::string(is_ipv6(address_) ? "|2|" : "|1|") + address_ + "|" + std::to_string(port_) + "|";
}

std::optional<Connection> DataListener::accept(Millis timeout)
{
    if (fd_ < 0 || !wait_readable(fd_, Clock::now() + timeout))
        return std::nullopt;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return Connection(fd);
}

std::string closed_port_argument()
{
    int port = 0;
    {
        DataListener gone;
        port = gone.port();
    }
    DataListener named("127.0.0.1", port);
    std::string argument = named.port_argument();
    named.close();
    return argument;
}

std::string proxy_v1_header(const std::string& source, int sourcePort, const std::string& destination,
                            int destinationPort)
{
    const bool ipv6 = source.find(':') != std::string::npos;
    return std::string("PROXY ") + (ipv6 ? "TCP6 " : "TCP4 ") + source + " " + destination + " " +
           std::to_string(sourcePort) + " " + std::to_string(destinationPort) + "\r\n";
}

namespace {

// The bytes of a numeric address in network order.
std::string address_bytes(const std::string& text, bool ipv6)
{
    unsigned char bytes[16] = {};
    if (::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1)
        ADD_FAILURE() << "not an address: " << text;
    return std::string(reinterpret_cast<const char*>(bytes), ipv6 ? 16 : 4);
}

std::string two_bytes(unsigned value)
{
    return std::string{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

const std::string V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);

} // namespace

std::string proxy_v2_header(const std::string& source, int sourcePort, const std::string& destination,
                            int destinationPort, const std::string& tlvs)
{
    const bool ipv6 = source.find(':') != std::string::npos;
    const std::string body = address_bytes(source, ipv6) + address_bytes(destination, ipv6) +
                             two_bytes(static_cast<unsigned>(sourcePort)) +
                             two_bytes(static_cast<unsigned>(destinationPort)) + tlvs;
    // Version 2, PROXY; TCP over IPv4 (0x11) or IPv6 (0x21).
    return V2_SIGNATURE + "\x21" + (ipv6 ? "\x21" : "\x11") + two_bytes(static_cast<unsigned>(body.size())) + body;
}

std::string proxy_v2_local_header()
{
    return V2_SIGNATURE + std::string("\x20\x00\x00\x00", 4);
}

std::vector<std::string> errors_after_start(Process& process)
{
    std::vector<std::string> lines = process.err_lines();
    if (!lines.empty() && lines.front().rfind(LISTENING_PREFIX, 0) == 0)
        lines.erase(lines.begin());
    return lines;
}

std::string printable(const std::string& bytes)
{
    std::string shown;
    for (unsigned char c : bytes) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else
            shown += static_cast<char>(c);
    }
    return shown;
}

} // namespace kt
