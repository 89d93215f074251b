// kavlune_peer_bench: the loopback client that measures this server and other
// FTP servers with the same code, so that a figure of one can be set beside
// the same figure of another. bench/peers.sh starts the servers and runs it.
//
// It speaks both dialects through ftp_wire.h: the classic one (one reply line
// ending in LF CR, active mode only) and RFC 959 (CR LF, multi-line replies,
// TYPE I after login), and sets up every data connection with PORT or EPRT
// (the server connects to the client) or PASV or EPSV (the client connects to
// the server). Replies are checked by their codes, since each server has texts
// of its own.
//
// One `round` makes every measurement of one server once and prints
//   RESULT <round> <server> <metric> <value> <unit>
// per figure (FAILED ... for one that could not be made, UNSUPPORTED when the
// server refuses the data mode); `summary` reads those lines from all rounds
// and prints the medians and this server's figures divided by the best
// other server's.
//
// Everything runs on 127.0.0.1. Every loop is bounded by a count and a
// deadline, every blocking call by a socket time limit or a poll timeout.
#include "bench_support.h"
#include "ftp_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace bench_support;
using ftp_wire::DataMode;
using ftp_wire::Dialect;
using ftp_wire::Reply;

// The receive unit for downloads: page-aligned and large enough that the
// client is never what bounds a loopback transfer.
constexpr std::size_t RECEIVE_BLOCK = 1024 * 1024;
constexpr int PARALLEL_SESSIONS = 5;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
// What this client accepts as a "logged in" reply to PASS (202: no password needed).
constexpr int LOGGED_IN = 230;

// Exit status of a round whose data mode the server refuses (500, 502 or 504
// to PASV, EPSV or EPRT), so that peers.sh can tell it from a failure.
constexpr int EXIT_UNSUPPORTED = 3;

// ---------------------------------------------------------------- the FTP client

struct Account {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    Dialect dialect = Dialect::Rfc;
    DataMode mode = DataMode::Port;
};

// Set when the server refuses the data mode a measurement needs.
std::atomic<bool> gUnsupported{false};

// One control connection and the data connection it sets up.
class FtpClient {
public:
    explicit FtpClient(const Account& account) : account_(account) {}

    // Connects and reads the greeting.
    bool open(const Deadline& deadline, std::string* error)
    {
        Fd fd = connect_to(INADDR_LOOPBACK, account_.port, error);
        if (!fd.valid())
            return false;
        set_no_delay(fd.get());
        control_ = std::move(fd);
        pending_.clear();
        Reply banner;
        return read_reply(deadline, &banner, error) && expect(banner, 220, "the greeting", error);
    }

    // USER and PASS (no PASS when USER is answered with 230), then TYPE I in
    // the RFC dialect.
    bool login(const Deadline& deadline, std::string* error)
    {
        Reply reply;
        if (!open(deadline, error) || !exchange("USER " + account_.user, deadline, &reply, error))
            return false;
        if (reply.code == 331) {
            if (!exchange("PASS " + account_.password, deadline, &reply, error))
                return false;
        }
        if (reply.code != LOGGED_IN && reply.code != 202)
            return expect(reply, LOGGED_IN, "the login", error);
        if (account_.dialect == Dialect::Rfc)
            return command("TYPE I", 200, deadline, error);
        return true;
    }

    bool send_line(const std::string& line, std::string* error)
    {
        return send_all(control_.get(), line + "\r\n", error);
    }

    bool read_reply(const Deadline& deadline, Reply* reply, std::string* error)
    {
        for (;;) {
            switch (ftp_wire::cut_reply(pending_, account_.dialect, reply)) {
            case ftp_wire::Cut::Complete: return true;
            case ftp_wire::Cut::Malformed:
                *error = "a reply that does not start with a code: \"" + printable(pending_.substr(0, 80)) + "\"";
                return false;
            case ftp_wire::Cut::Incomplete: break;
            }
            if (wait_readable({control_.get()}, deadline) != 0) {
                *error = "no reply in time (so far: \"" + printable(pending_.substr(0, 80)) + "\")";
                return false;
            }
            char chunk[4096];
            ssize_t got = ::recv(control_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                *error = got == 0 ? "the server closed the connection (so far: \"" + printable(pending_) + "\")"
                                  : errno_text("receive");
                return false;
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    bool exchange(const std::string& line, const Deadline& deadline, Reply* reply, std::string* error)
    {
        return send_line(line, error) && read_reply(deadline, reply, error);
    }

    // Sends line and checks the reply's code.
    bool command(const std::string& line, int wanted, const Deadline& deadline, std::string* error)
    {
        Reply reply;
        return exchange(line, deadline, &reply, error) && expect(reply, wanted, line.substr(0, line.find(' ')), error);
    }

    // Sets up the next data connection in the account's mode: a listener and
    // PORT or EPRT, or PASV or EPSV and a connection to the port named.
    bool prepare_data(const Deadline& deadline, std::string* error)
    {
        data_.close();
        listener_.close();
        const DataMode mode = account_.mode;
        if (!ftp_wire::is_passive(mode)) {
            std::uint16_t port = 0;
            listener_ = listen_loopback(&port, error);
            if (!listener_.valid())
                return false;
            const std::string line = mode == DataMode::Port
                                         ? "PORT " + ftp_wire::port_argument(INADDR_LOOPBACK, port)
                                         : "EPRT " + ftp_wire::eprt_argument(INADDR_LOOPBACK, port);
            Reply reply;
            if (!exchange(line, deadline, &reply, error))
                return false;
            return !refused_mode(reply, error) && expect(reply, 200, std::string(ftp_wire::mode_name(mode)), error);
        }
        Reply reply;
        if (!exchange(std::string(ftp_wire::mode_name(mode)), deadline, &reply, error))
            return false;
        if (refused_mode(reply, error))
            return false;
        std::uint32_t address = INADDR_LOOPBACK;
        std::uint16_t port = 0;
        const bool parsed = mode == DataMode::Pasv ? ftp_wire::parse_pasv_reply(reply.text, &address, &port)
                                                   : ftp_wire::parse_epsv_reply(reply.text, &port);
        if (!parsed) {
            *error = "cannot read the port from \"" + printable(reply.text) + "\"";
            return false;
        }
        data_ = connect_to(address, port, error);
        return data_.valid();
    }

    // Sends a transfer command and returns the data connection once the
    // server has answered 150 (or 125).
    Fd start_transfer(const std::string& line, const Deadline& deadline, std::string* error)
    {
        Reply reply;
        if (!exchange(line, deadline, &reply, error))
            return {};
        if (reply.code != 150 && reply.code != 125) {
            *error = "after " + line.substr(0, line.find(' ')) + ": \"" + printable(reply.text) + "\"";
            return {};
        }
        if (ftp_wire::is_passive(account_.mode))
            return std::move(data_);
        Fd fd = accept_one(listener_.get(), deadline, error);
        listener_.close();
        return fd;
    }

    // The reply that ends a transfer.
    bool finish_transfer(const Deadline& deadline, std::string* error)
    {
        Reply reply;
        if (!read_reply(deadline, &reply, error))
            return false;
        if (reply.code != 226 && reply.code != 250)
            return expect(reply, 226, "the end of the transfer", error);
        return true;
    }

    // QUIT, its 221, and the server's close.
    bool quit(const Deadline& deadline, std::string* error)
    {
        if (!command("QUIT", 221, deadline, error))
            return false;
        if (!pending_.empty()) {
            *error = "bytes after 221: \"" + printable(pending_) + "\"";
            return false;
        }
        for (;;) {
            if (wait_readable({control_.get()}, deadline) != 0) {
                *error = "the server did not close the connection after QUIT in time";
                return false;
            }
            char chunk[256];
            ssize_t got = ::recv(control_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0) {
                control_.close();
                return true;
            }
            *error = got < 0 ? errno_text("receive") : "bytes after 221";
            return false;
        }
    }

    [[nodiscard]] int control_fd() const { return control_.get(); }

    static bool expect(const Reply& reply, int wanted, const std::string& after, std::string* error)
    {
        if (reply.code == wanted)
            return true;
        *error = "after " + after + ": \"" + printable(reply.text) + "\", not " + std::to_string(wanted);
        return false;
    }

private:
    // True (and the flag set) when the server does not have the data command.
    bool refused_mode(const Reply& reply, std::string* error)
    {
        if (reply.code != 500 && reply.code != 502 && reply.code != 504)
            return false;
        gUnsupported = true;
        *error = std::string(ftp_wire::mode_name(account_.mode)) + " refused: \"" + printable(reply.text) + "\"";
        return true;
    }

    Account account_;
    Fd control_;
    std::string pending_;
    Fd listener_;
    Fd data_;
};

// ---------------------------------------------------------------- the server's CPU time

// The CPU time, in clock ticks, that a process and every process below it
// have used: utime + stime + cutime + cstime of each, from /proc/PID/stat
// (a process's own figures cover all its threads, alive or ended; the
// children's figures cover the children it has waited for). Summed over the
// whole tree at one moment, a child's time counts once whether it is still
// running or already reaped.
std::optional<std::uint64_t> tree_cpu_ticks(int rootPid)
{
    struct Entry {
        int pid;
        int ppid;
        std::uint64_t ticks;
    };
    std::vector<Entry> entries;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return std::nullopt;
    while (dirent* item = ::readdir(proc)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9')
            continue;
        std::ifstream file(std::string("/proc/") + item->d_name + "/stat");
        std::string line;
        if (!std::getline(file, line))
            continue;
        // The command name may hold spaces and parentheses: the fields
        // start after the last ')'.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long long ppid = 0, skip = 0;
        unsigned long long utime = 0, stime = 0;
        long long cutime = 0, cstime = 0;
        fields >> state >> ppid;
        // pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
        for (int i = 0; i < 9; ++i)
            fields >> skip;
        fields >> utime >> stime >> cutime >> cstime;
        if (!fields)
            continue;
        entries.push_back({std::atoi(item->d_name), static_cast<int>(ppid),
                           utime + stime + static_cast<std::uint64_t>(std::max<long long>(0, cutime + cstime))});
    }
    ::closedir(proc);
    std::set<int> tree{rootPid};
    bool grew = true;
    bool found = false;
    // Bounded: every pass either adds a process or ends the loop.
    for (std::size_t pass = 0; grew && pass <= entries.size(); ++pass) {
        grew = false;
        for (const Entry& entry : entries) {
            if (entry.pid == rootPid)
                found = true;
            if (tree.count(entry.ppid) != 0 && tree.insert(entry.pid).second)
                grew = true;
        }
    }
    if (!found)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        if (tree.count(entry.pid) != 0)
            total += entry.ticks;
    }
    return total;
}

// ---------------------------------------------------------------- measurements

struct Files {
    std::string bigName; // as the client names it to the server
    std::string bigPath; // on disk, for the checks
    std::uint64_t bigSize = 0;
    std::string smallName;
    std::string smallPath;
    std::uint64_t smallSize = 0;
    std::string storName; // the name STOR gives the server
    std::string storPath; // where the server puts it, on disk
};

struct Plan {
    double timeLimit = 120; // seconds per transfer
    long long smallCount = 200;
    long long rttCount = 2000;
    long long rttWarmUp = 200;
    long long rateCount = 2000;
    double rateSeconds = 3;
    int serverPid = 0;
};

struct Outcome {
    bool ok = false;
    std::string error;
    double seconds = 0;
    std::uint64_t cpuTicks = 0;
    bool haveCpu = false;
    // This client's own CPU time over the same span (all its threads).
    double clientCpuSeconds = 0;
};

// The CPU time this process has used so far, in seconds.
double own_cpu_seconds()
{
    rusage usage{};
    (void)::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// RETR of the big file by `sessions` sessions at once. The sessions log in one
// after another first (untimed); then each sets up its data connection and
// downloads, all started together; the time runs until the last 226. The
// server's CPU time is read just before the start and just after the last 226.
Outcome measure_retr(const Account& account, const Files& files, const Plan& plan, int sessions, int verifyFd)
{
    Outcome outcome;
    std::vector<std::unique_ptr<FtpClient>> clients;
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(std::make_unique<FtpClient>(account));
        if (!clients.back()->login(Deadline::in(30), &outcome.error)) {
            outcome.error = "session " + std::to_string(i + 1) + ": " + outcome.error;
            return outcome;
        }
    }
    std::vector<std::unique_ptr<PageBuffer>> buffers;
    for (int i = 0; i < sessions; ++i)
        buffers.push_back(std::make_unique<PageBuffer>(RECEIVE_BLOCK));
    std::vector<std::string> errors(static_cast<std::size_t>(sessions));
    std::vector<Clock::time_point> ends(static_cast<std::size_t>(sessions));
    std::vector<char> failed(static_cast<std::size_t>(sessions), 0);
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
        auto index = static_cast<std::size_t>(i);
        threads.emplace_back([&, index] {
            go.wait();
            FtpClient& client = *clients[index];
            std::string& error = errors[index];
            Deadline deadline = Deadline::in(plan.timeLimit);
            std::uint64_t received = 0;
            bool ok = client.prepare_data(deadline, &error);
            if (ok) {
                Fd data = client.start_transfer("RETR " + files.bigName, deadline, &error);
                ok = data.valid() && receive_to_end(data.get(), *buffers[index], deadline, verifyFd, &received, &error);
                data.close();
                ok = ok && client.finish_transfer(deadline, &error);
            }
            ends[index] = Clock::now();
            if (ok && received != files.bigSize) {
                error = "received " + std::to_string(received) + " bytes, not " + std::to_string(files.bigSize);
                ok = false;
            }
            failed[index] = ok ? 0 : 1;
        });
    }
    std::uint64_t before = 0, after = 0;
    bool haveBefore = false, haveAfter = false;
    if (plan.serverPid > 0) {
        std::optional<std::uint64_t> ticks = tree_cpu_ticks(plan.serverPid);
        haveBefore = ticks.has_value();
        before = ticks.value_or(0);
    }
    const double clientBefore = own_cpu_seconds();
    Clock::time_point start = Clock::now();
    go.count_down();
    for (std::thread& thread : threads)
        thread.join();
    outcome.clientCpuSeconds = own_cpu_seconds() - clientBefore;
    if (plan.serverPid > 0) {
        std::optional<std::uint64_t> ticks = tree_cpu_ticks(plan.serverPid);
        haveAfter = ticks.has_value();
        after = ticks.value_or(0);
    }
    for (int i = 0; i < sessions; ++i) {
        if (failed[static_cast<std::size_t>(i)] != 0) {
            outcome.error = "session " + std::to_string(i + 1) + ": " + errors[static_cast<std::size_t>(i)];
            return outcome;
        }
    }
    outcome.seconds = Seconds(*std::max_element(ends.begin(), ends.end()) - start).count();
    if (haveBefore && haveAfter && after >= before) {
        outcome.cpuTicks = after - before;
        outcome.haveCpu = true;
    }
    for (auto& client : clients) {
        if (!client->quit(Deadline::in(10), &outcome.error))
            return outcome;
    }
    outcome.ok = true;
    return outcome;
}

// STOR of the big file: the stored file is removed and the page cache written
// back first (untimed); the time runs from the data set-up to the 226. The
// stored file's size is checked, then it is removed.
Outcome measure_stor(const Account& account, const Files& files, const Plan& plan)
{
    Outcome outcome;
    (void)::unlink(files.storPath.c_str());
    ::sync();
    FtpClient client(account);
    if (!client.login(Deadline::in(30), &outcome.error))
        return outcome;
    Fd source(::open(files.bigPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
        outcome.error = errno_text(files.bigPath);
        return outcome;
    }
    Clock::time_point start = Clock::now();
    Deadline deadline = Deadline::in(plan.timeLimit);
    if (!client.prepare_data(deadline, &outcome.error))
        return outcome;
    Fd data = client.start_transfer("STOR " + files.storName, deadline, &outcome.error);
    if (!data.valid() || !send_file(data.get(), source.get(), files.bigSize, &outcome.error))
        return outcome;
    data.close();
    if (!client.finish_transfer(deadline, &outcome.error))
        return outcome;
    outcome.seconds = Seconds(Clock::now() - start).count();
    if (!client.quit(Deadline::in(10), &outcome.error))
        return outcome;
    std::optional<std::uint64_t> stored = file_size(files.storPath);
    (void)::unlink(files.storPath.c_str());
    if (stored != files.bigSize) {
        outcome.error = "the stored file has " + (stored ? std::to_string(*stored) : std::string("no")) +
                        " bytes, not " + std::to_string(files.bigSize);
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

// RETR of the small file after login, one after another: each from the data
// set-up to the 226. The median, in microseconds.
bool measure_small_retr(const Account& account, const Files& files, const Plan& plan, double* micros,
                        std::string* error)
{
    FtpClient client(account);
    if (!client.login(Deadline::in(30), error))
        return false;
    PageBuffer buffer(RECEIVE_BLOCK);
    std::vector<double> times;
    Deadline all = Deadline::in(60);
    for (long long i = 0; i < plan.smallCount && !all.passed(); ++i) {
        Clock::time_point start = Clock::now();
        Deadline deadline = Deadline::in(10);
        std::uint64_t received = 0;
        if (!client.prepare_data(deadline, error))
            return false;
        Fd data = client.start_transfer("RETR " + files.smallName, deadline, error);
        if (!data.valid() || !receive_to_end(data.get(), buffer, deadline, -1, &received, error))
            return false;
        data.close();
        if (!client.finish_transfer(deadline, error))
            return false;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (received != files.smallSize) {
            *error = "received " + std::to_string(received) + " bytes, not " + std::to_string(files.smallSize);
            return false;
        }
    }
    if (times.empty()) {
        *error = "no download finished in time";
        return false;
    }
    *micros = median(times);
    return client.quit(Deadline::in(10), error);
}

// PWD round trips after login, each sent when the previous reply has come;
// the first few are not counted. The median, in microseconds.
bool measure_pwd(const Account& account, const Plan& plan, double* micros, std::string* error)
{
    FtpClient client(account);
    if (!client.login(Deadline::in(30), error))
        return false;
    std::vector<double> times;
    Deadline all = Deadline::in(30);
    Reply reply;
    for (long long i = 0; i < plan.rttWarmUp + plan.rttCount && !all.passed(); ++i) {
        Clock::time_point start = Clock::now();
        if (!client.exchange("PWD", Deadline::in(10), &reply, error))
            return false;
        Clock::time_point end = Clock::now();
        if (!FtpClient::expect(reply, 257, "PWD", error))
            return false;
        if (i >= plan.rttWarmUp)
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (times.empty()) {
        *error = "no round trip finished in time";
        return false;
    }
    *micros = median(times);
    return client.quit(Deadline::in(10), error);
}

// Conversations of connect, greeting, USER, QUIT and the server's close, one
// after another, until the count is done or the time is up. Per second.
bool measure_connect_rate(const Account& account, const Plan& plan, double* rate, std::string* error)
{
    Clock::time_point start = Clock::now();
    Deadline all = Deadline::in(plan.rateSeconds);
    long long done = 0;
    while (done < plan.rateCount && !all.passed()) {
        FtpClient client(account);
        Deadline deadline = Deadline::in(10);
        Reply reply;
        if (!client.open(deadline, error) || !client.exchange("USER " + account.user, deadline, &reply, error))
            return false;
        if (reply.code != 331 && reply.code != LOGGED_IN)
            return FtpClient::expect(reply, 331, "USER", error);
        if (!client.quit(deadline, error))
            return false;
        ++done;
    }
    *rate = static_cast<double>(done) / Seconds(Clock::now() - start).count();
    return true;
}

// ---------------------------------------------------------------- commands

bool read_account(const Options& options, Account* account, std::string* error)
{
    account->port = static_cast<std::uint16_t>(options.number("port", 0, 0, 65535));
    account->user = options.text("user", "bench");
    account->password = options.text("password");
    if (const char* password = std::getenv("KAVLUNE_PEERS_PASSWORD"); password != nullptr && !options.has("password"))
        account->password = password;
    const std::string dialect = options.text("dialect", "rfc");
    if (dialect == "classic")
        account->dialect = Dialect::Classic;
    else if (dialect == "rfc")
        account->dialect = Dialect::Rfc;
    else {
        *error = "--dialect is classic or rfc";
        return false;
    }
    if (!ftp_wire::parse_mode(options.text("data", "port"), &account->mode)) {
        *error = "--data is port, eprt, pasv or epsv";
        return false;
    }
    if (account->dialect == Dialect::Classic && account->mode != DataMode::Port) {
        *error = "the classic dialect has PORT only";
        return false;
    }
    if (account->port == 0) {
        *error = "--port is required";
        return false;
    }
    return true;
}

bool read_files(const Options& options, Files* files, std::string* error)
{
    files->bigName = options.text("big", "big.bin");
    files->smallName = options.text("small", "small.bin");
    files->storName = options.text("stor-name", "upload/stored.bin");
    const std::string root = options.text("root");
    if (root.empty()) {
        *error = "--root (the server's root folder on disk) is required";
        return false;
    }
    files->bigPath = root + "/" + files->bigName;
    files->smallPath = root + "/" + files->smallName;
    files->storPath = root + "/" + files->storName;
    std::optional<std::uint64_t> big = file_size(files->bigPath);
    std::optional<std::uint64_t> small = file_size(files->smallPath);
    if (!big || !small) {
        *error = "the root must hold " + files->bigName + " and " + files->smallName;
        return false;
    }
    files->bigSize = *big;
    files->smallSize = *small;
    return true;
}

Plan read_plan(const Options& options)
{
    Plan plan;
    plan.timeLimit = static_cast<double>(options.number("time-limit", 120, 5, 1200));
    plan.smallCount = options.number("small-count", plan.smallCount, 1, 100000);
    plan.rttCount = options.number("rtt-count", plan.rttCount, 1, 1000000);
    plan.rttWarmUp = options.number("rtt-warm-up", plan.rttWarmUp, 0, 100000);
    plan.rateCount = options.number("rate-count", plan.rateCount, 1, 1000000);
    plan.rateSeconds = static_cast<double>(options.number("rate-seconds", 3, 1, 600));
    plan.serverPid = static_cast<int>(options.number("server-pid", 0, 0, 1 << 30));
    return plan;
}

int fail(const std::string& what, const std::string& error)
{
    std::fprintf(stderr, "kavlune_peer_bench %s: %s\n", what.c_str(), error.c_str());
    return 1;
}

// Every measurement of one server, once. A measurement that fails is reported
// and the others go on; a refused data mode ends the round at once.
int run_round(const Options& options)
{
    Account account;
    Files files;
    std::string error;
    if (!read_account(options, &account, &error) || !read_files(options, &files, &error))
        return fail("round", error);
    const Plan plan = read_plan(options);
    const std::string server = options.text("server", "server");
    const std::string round = options.text("round", "1");
    int failures = 0;
    auto result = [&](const char* metric, double value, const char* unit) {
        std::printf("RESULT %s %s %s %.6g %s\n", round.c_str(), server.c_str(), metric, value, unit);
        std::fflush(stdout);
    };
    auto failed = [&](const char* metric, const std::string& why) {
        if (gUnsupported) {
            std::printf("UNSUPPORTED %s %s %s\n", round.c_str(), server.c_str(), why.c_str());
            std::fflush(stdout);
            std::exit(EXIT_UNSUPPORTED);
        }
        std::printf("FAILED %s %s %s %s\n", round.c_str(), server.c_str(), metric, why.c_str());
        std::fflush(stdout);
        ++failures;
    };

    // --only a,b,...: just these measurements (retr retr5 stor small pwd connect).
    const std::string only = options.text("only", "");
    auto wanted = [&](const char* metric) {
        return only.empty() || ("," + only + ",").find("," + std::string(metric) + ",") != std::string::npos;
    };
    std::uint64_t cpuTicks = 0;
    double clientCpu = 0;
    double cpuBytes = 0;
    bool cpuMissing = plan.serverPid <= 0;
    auto measure_download = [&](const char* metric, int sessions) {
        Outcome outcome = measure_retr(account, files, plan, sessions, -1);
        if (!outcome.ok) {
            failed(metric, outcome.error);
            return;
        }
        const double bytes = static_cast<double>(files.bigSize) * sessions;
        result(metric, bytes / MB / outcome.seconds, "MB/s");
        cpuTicks += outcome.cpuTicks;
        clientCpu += outcome.clientCpuSeconds;
        cpuBytes += bytes;
        cpuMissing = cpuMissing || !outcome.haveCpu;
    };
    if (wanted("retr"))
        measure_download("retr", 1);
    if (wanted("retr5"))
        measure_download("retr5", PARALLEL_SESSIONS);
    if (cpuBytes > 0 && !cpuMissing) {
        const double seconds = static_cast<double>(cpuTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        result("cpu", seconds / (cpuBytes / GIB), "s/GiB");
        // On loopback part of a transfer's kernel work is charged to
        // whichever side's thread runs it: both sides together.
        result("cpuall", (seconds + clientCpu) / (cpuBytes / GIB), "s/GiB");
    }
    if (wanted("stor")) {
        Outcome stored = measure_stor(account, files, plan);
        if (stored.ok)
            result("stor", static_cast<double>(files.bigSize) / MB / stored.seconds, "MB/s");
        else
            failed("stor", stored.error);
    }
    double value = 0;
    if (wanted("small")) {
        if (measure_small_retr(account, files, plan, &value, &error))
            result("small", value, "us");
        else
            failed("small", error);
    }
    if (wanted("pwd")) {
        if (measure_pwd(account, plan, &value, &error))
            result("pwd", value, "us");
        else
            failed("pwd", error);
    }
    if (wanted("connect")) {
        if (measure_connect_rate(account, plan, &value, &error))
            result("connect", value, "per-s");
        else
            failed("connect", error);
    }
    return failures == 0 ? 0 : 1;
}

// Before the rounds: one download of each file compared with it byte for
// byte, and one upload of the small file compared with it, so that every
// figure later comes from a server that moves the right bytes. It also warms
// the page cache and the server.
int run_check(const Options& options)
{
    Account account;
    Files files;
    std::string error;
    if (!read_account(options, &account, &error) || !read_files(options, &files, &error))
        return fail("check", error);
    const Plan plan = read_plan(options);
    for (const auto& [name, path, size] : {std::tuple{files.bigName, files.bigPath, files.bigSize},
                                           std::tuple{files.smallName, files.smallPath, files.smallSize}}) {
        Fd verify(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!verify.valid())
            return fail("check", errno_text(path));
        FtpClient client(account);
        PageBuffer buffer(RECEIVE_BLOCK);
        Deadline deadline = Deadline::in(plan.timeLimit);
        std::uint64_t received = 0;
        if (!client.login(deadline, &error) || !client.prepare_data(deadline, &error)) {
            if (!gUnsupported)
                return fail("check", "RETR " + name + ": " + error);
            std::printf("UNSUPPORTED %s\n", error.c_str());
            return EXIT_UNSUPPORTED;
        }
        Fd data = client.start_transfer("RETR " + name, deadline, &error);
        if (!data.valid() || !receive_to_end(data.get(), buffer, deadline, verify.get(), &received, &error))
            return fail("check", "RETR " + name + ": " + error);
        data.close();
        if (!client.finish_transfer(deadline, &error) || !client.quit(Deadline::in(10), &error))
            return fail("check", "RETR " + name + ": " + error);
        if (received != size)
            return fail("check", "RETR " + name + ": " + std::to_string(received) + " bytes, not " +
                                     std::to_string(size));
    }
    // The upload: the small file, read back from where the server put it.
    (void)::unlink(files.storPath.c_str());
    FtpClient client(account);
    Deadline deadline = Deadline::in(plan.timeLimit);
    Fd source(::open(files.smallPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid())
        return fail("check", errno_text(files.smallPath));
    if (!client.login(deadline, &error) || !client.prepare_data(deadline, &error))
        return fail("check", "STOR: " + error);
    Fd data = client.start_transfer("STOR " + files.storName, deadline, &error);
    if (!data.valid() || !send_file(data.get(), source.get(), files.smallSize, &error))
        return fail("check", "STOR: " + error);
    data.close();
    if (!client.finish_transfer(deadline, &error) || !client.quit(Deadline::in(10), &error))
        return fail("check", "STOR: " + error);
    std::ifstream a(files.smallPath, std::ios::binary), b(files.storPath, std::ios::binary);
    const std::string sent((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string kept((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    (void)::unlink(files.storPath.c_str());
    if (sent != kept)
        return fail("check", "the stored file (" + std::to_string(kept.size()) + " bytes) is not the file sent");
    std::printf("check: %s and %s downloaded and %s uploaded byte for byte\n", files.bigName.c_str(),
                files.smallName.c_str(), files.storName.c_str());
    return 0;
}

// ---------------------------------------------------------------- summary

struct MetricInfo {
    const char* name;
    const char* label;
    const char* unit;
    bool higherIsBetter;
};

constexpr MetricInfo METRICS[] = {
    {"retr", "RETR 1 GiB", "MB/s", true},
    {"retr5", "5 x RETR 1 GiB at once (total)", "MB/s", true},
    {"stor", "STOR 1 GiB", "MB/s", true},
    {"small", "RETR 100 kB, logged in (median)", "us", false},
    {"pwd", "PWD round trip (median)", "us", false},
    {"cpu", "server CPU per GiB sent", "s/GiB", false},
    {"cpuall", "server + client CPU per GiB sent", "s/GiB", false},
    {"connect", "connect + USER + QUIT", "per s", true},
};

// Reads the results of all rounds:
//   SERVER <name> <kavlune|peer> <description ...>
//   RESULT <round> <server> <metric> <value> <unit>
// and prints, per server, the median of each metric over its rounds, then per
// metric the best peer and this server's figures divided by it.
int run_summary(const Options& options)
{
    std::ifstream in(options.text("results"));
    if (!in)
        return fail("summary", "--results must name a readable file");
    struct Server {
        std::string name;
        bool ours = false;
        std::string description;
        std::map<std::string, std::vector<double>> values;
    };
    std::vector<Server> servers;
    auto find = [&](const std::string& name) -> Server* {
        for (Server& server : servers) {
            if (server.name == name)
                return &server;
        }
        return nullptr;
    };
    std::string line;
    std::set<std::string> rounds;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "SERVER") {
            Server server;
            std::string role;
            words >> server.name >> role;
            server.ours = role == "kavlune";
            std::getline(words, server.description);
            server.description.erase(0, server.description.find_first_not_of(' '));
            if (find(server.name) == nullptr)
                servers.push_back(server);
        } else if (kind == "RESULT") {
            std::string round, name, metric;
            double value = 0;
            words >> round >> name >> metric >> value;
            Server* server = find(name);
            if (words && server != nullptr) {
                server->values[metric].push_back(value);
                rounds.insert(round);
            }
        }
    }
    auto median_of = [](const Server& server, const char* metric) -> std::optional<double> {
        auto found = server.values.find(metric);
        if (found == server.values.end() || found->second.empty())
            return std::nullopt;
        return median(found->second);
    };
    auto shown = [](double value) {
        char text[32];
        if (value >= 100)
            std::snprintf(text, sizeof text, "%.0f", value);
        else if (value >= 10)
            std::snprintf(text, sizeof text, "%.1f", value);
        else
            std::snprintf(text, sizeof text, "%.3g", value);
        return std::string(text);
    };

    std::printf("Medians over %zu rounds (MB = 10^6 bytes, us = microseconds):\n\n", rounds.size());
    std::printf("%-28s", "server");
    for (const MetricInfo& metric : METRICS)
        std::printf(" %10s", metric.name);
    std::printf("\n%-28s", "");
    for (const MetricInfo& metric : METRICS)
        std::printf(" %10s", metric.unit);
    std::printf("\n");
    for (const Server& server : servers) {
        std::printf("%-28s", server.name.c_str());
        for (const MetricInfo& metric : METRICS) {
            std::optional<double> value = median_of(server, metric.name);
            std::printf(" %10s", value ? shown(*value).c_str() : "-");
        }
        std::printf("\n");
    }

    std::printf("\nThis server / best peer (for times and CPU the ratio of times: below 1 is better;\n"
                "for rates above 1 is better):\n\n");
    std::printf("%-32s %-24s %10s", "metric", "best peer", "its median");
    for (const Server& server : servers) {
        if (server.ours)
            std::printf(" %18s", server.name.c_str());
    }
    std::printf("\n");
    for (const MetricInfo& metric : METRICS) {
        const Server* best = nullptr;
        double bestValue = 0;
        for (const Server& server : servers) {
            std::optional<double> value = median_of(server, metric.name);
            if (server.ours || !value)
                continue;
            if (best == nullptr || (metric.higherIsBetter ? *value > bestValue : *value < bestValue)) {
                best = &server;
                bestValue = *value;
            }
        }
        std::printf("%-32s %-24s %10s", metric.label, best ? best->name.c_str() : "(none)",
                    best ? (shown(bestValue) + " " + metric.unit).c_str() : "-");
        for (const Server& server : servers) {
            if (!server.ours)
                continue;
            std::optional<double> value = median_of(server, metric.name);
            if (!value || best == nullptr || bestValue <= 0) {
                std::printf(" %18s", "-");
                continue;
            }
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "%.2f", *value / bestValue);
            std::printf(" %18s", ratio);
        }
        std::printf("\n");
    }

    std::printf("\nSpread over the rounds (lowest - highest; rounds counted):\n\n");
    for (const Server& server : servers) {
        std::printf("%-28s", server.name.c_str());
        for (const MetricInfo& metric : METRICS) {
            auto found = server.values.find(metric.name);
            if (found == server.values.end() || found->second.empty())
                continue;
            auto [low, high] = std::minmax_element(found->second.begin(), found->second.end());
            std::printf("  %s %s-%s (%zu)", metric.name, shown(*low).c_str(), shown(*high).c_str(),
                        found->second.size());
        }
        std::printf("\n");
    }
    std::printf("\nServers:\n");
    for (const Server& server : servers)
        std::printf("  %-28s %s\n", server.name.c_str(), server.description.c_str());
    return 0;
}

// ---------------------------------------------------------------- helpers for peers.sh

int print_free_port(const Options&)
{
    std::string error;
    return print_loopback_port(&error) ? 0 : fail("free-port", error);
}

// Waits until the server on --port greets and answers QUIT, for at most --seconds.
int wait_ready(const Options& options)
{
    Account account;
    std::string error;
    if (!read_account(options, &account, &error))
        return fail("wait-ready", error);
    Deadline deadline = Deadline::in(static_cast<double>(options.number("seconds", 10, 1, 120)));
    while (!deadline.passed()) {
        FtpClient client(account);
        if (client.open(Deadline::in(2), &error) && client.quit(Deadline::in(2), &error))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("wait-ready", error);
}

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: kavlune_peer_bench COMMAND [--option value ...]\n"
                 "\n"
                 "Against a running server (--port P --user U, password from --password or\n"
                 "KAVLUNE_PEERS_PASSWORD; --dialect classic|rfc; --data port|eprt|pasv|epsv):\n"
                 "  round    --server NAME --round N --root DIR [--server-pid PID]\n"
                 "           [--big big.bin] [--small small.bin] [--stor-name upload/stored.bin]\n"
                 "           [--small-count 200] [--rtt-count 2000] [--rtt-warm-up 200]\n"
                 "           [--rate-count 2000] [--rate-seconds 3] [--time-limit 120]\n"
                 "           [--only retr,retr5,stor,small,pwd,connect]\n"
                 "           every measurement once: RETR, five RETRs at once, the server's CPU\n"
                 "           per GiB sent, STOR, small RETRs, PWD round trips, connect rate\n"
                 "  check    --root DIR   both files downloaded and one uploaded, byte for byte\n"
                 "  wait-ready [--seconds S]\n"
                 "Results:\n"
                 "  summary  --results FILE   medians and this server / best peer\n"
                 "Helpers: free-port\n");
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (std::optional<int> status = start_command(argc, argv, "kavlune_peer_bench", print_usage, &options))
        return *status;
    const std::string command = argv[1];
    const Commands commands{
        {"round", run_round},       {"check", run_check},         {"summary", run_summary},
        {"free-port", print_free_port}, {"wait-ready", wait_ready},
    };
    return run_command(commands, command, "kavlune_peer_bench", print_usage, options);
}
