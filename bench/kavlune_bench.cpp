// kavlune_bench: loopback measurements of a running kavlune-ftpd, and of the
// machine's own limits for the same work, made with the same client code so
// that the ratio between the two shows what the server itself costs.
//
// The FTP side is a small client of either dialect. In the classic one it
// reads replies up to LF CR and moves data in active mode only: it listens on
// 127.0.0.1, names its listener with PORT, and the server connects to it. In
// the standard one it reads CR LF replies (a multi-line reply whole), sends
// TYPE I after login, and sets up each data connection with PORT or EPRT
// (active) or with PASV or EPSV (passive: it connects to the port the server
// names). The limit side replaces the server with the plainest code that does
// the same work: one sendfile of the file (RETR), a receive-and-write loop
// into a file (STOR), an echo of the command line (a command round trip), a
// bare accept-greet-answer-close loop (a login conversation), a line server
// that answers with bare codes and sends each small file with one sendfile
// (many small downloads).
//
// Everything runs on 127.0.0.1. Every loop is bounded by a count and by a
// deadline, every blocking call by a socket time limit or a poll timeout.
// Each measurement prints its runs, then the lines
//   RESULT <name> <median of the runs> <unit>
//   RANGE <name> <lowest> <highest>
// which bench/run.sh collects.
#include "bench_support.h"
#include "session/replies.h"
#include "session/standard_replies.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench_support;

// The client's receive unit for downloads and the receive-and-write limit's
// unit. Page-aligned; large enough that the receiving side is never what
// bounds a loopback transfer.
constexpr std::size_t DEFAULT_RECEIVE_BLOCK = 1024 * 1024;
constexpr int MAX_PARALLEL = 5;
constexpr std::string_view LINE_END = "\r\n";

// ---------------------------------------------------------------- processor sets

// The processors the limits' server-side threads run on (from --server-cpus),
// so that they share the processors the server itself was given; empty: any.
cpu_set_t gServerCpus;
bool gHaveServerCpus = false;

// Reads a list such as "0-6" or "0,2,4-5".
bool parse_cpu_list(const std::string& text, cpu_set_t* set)
{
    CPU_ZERO(set);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        int first = -1, last = -1;
        if (std::sscanf(part.c_str(), "%d-%d", &first, &last) == 2) {
        } else if (std::sscanf(part.c_str(), "%d", &first) == 1) {
            last = first;
        } else {
            return false;
        }
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, set);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return CPU_COUNT(set) > 0;
}

// Moves the calling thread onto the server's processors.
void run_on_server_cpus()
{
    if (gHaveServerCpus)
        (void)::pthread_setaffinity_np(::pthread_self(), sizeof gServerCpus, &gServerCpus);
}

// ---------------------------------------------------------------- sockets

// Receives until the peer closes and writes everything to fileFd.
bool receive_and_write(int fd, int fileFd, const PageBuffer& buffer, const Deadline& deadline, std::uint64_t* total,
                       std::string* error)
{
    return receive_each(fd, buffer, deadline, total, error,
                        [fileFd](const char* at, std::size_t left, std::uint64_t, std::string* err) {
                            while (left > 0) {
                                ssize_t written = ::write(fileFd, at, left);
                                if (written < 0 && errno == EINTR)
                                    continue;
                                if (written <= 0) {
                                    *err = errno_text("write");
                                    return false;
                                }
                                at += written;
                                left -= static_cast<std::size_t>(written);
                            }
                            return true;
                        });
}

// Closes fd with a reset (SO_LINGER of 0) instead of an orderly close.
void reset_close(Fd& fd)
{
    if (!fd.valid())
        return;
    linger abort{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.close();
}

// ---------------------------------------------------------------- line conversations

// A connection that reads replies up to a terminator ("\n\r" for the server's
// replies, "\r\n" for an echoed command line).
class LineConnection {
public:
    LineConnection() = default;
    explicit LineConnection(Fd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] bool valid() const { return fd_.valid(); }
    void close() { fd_.close(); }
    // Closes with a reset instead of an orderly close.
    void reset() { reset_close(fd_); }

    bool read_until(std::string_view terminator, const Deadline& deadline, std::string* line, std::string* error)
    {
        for (;;) {
            std::size_t end = pending_.find(terminator);
            if (end != std::string::npos) {
                *line = pending_.substr(0, end + terminator.size());
                pending_.erase(0, end + terminator.size());
                return true;
            }
            if (deadline.passed()) {
                *error = "no reply in time (so far: \"" + printable(pending_) + "\")";
                return false;
            }
            char chunk[4096];
            ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                *error = got == 0 ? "the connection closed before a reply (so far: \"" + printable(pending_) + "\")"
                                  : errno_text("receive");
                return false;
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // True when the peer closes with nothing more sent.
    bool read_close(const Deadline& deadline, std::string* error)
    {
        if (!pending_.empty()) {
            *error = "unexpected bytes: \"" + printable(pending_) + "\"";
            return false;
        }
        char chunk[256];
        for (;;) {
            if (wait_readable({fd_.get()}, deadline) != 0) {
                *error = "the server did not close the connection in time";
                return false;
            }
            ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0)
                return true;
            *error = got < 0 ? errno_text("receive") : "unexpected bytes before the close";
            return false;
        }
    }

    [[nodiscard]] bool has_pending() const { return !pending_.empty(); }

private:
    Fd fd_;
    std::string pending_;
};

// The dialect a session speaks, and how it sets up each data connection.
enum class Dialect { Classic, Standard, Plain };
enum class DataMode { Port, Eprt, Pasv, Epsv };

// The replies the client checks, byte for byte, in one dialect. An empty
// text is a reply the dialect does not have.
struct DialectTexts {
    std::string_view end; // every reply line ends with it
    std::string_view banner;
    std::string_view passwordExpected;
    std::string_view loggedIn;
    std::string_view goodBye;
    std::string_view portOk;
    std::string_view eprtOk; // the dialect's answer to EPRT, when it has one
    std::string_view openingData;
    std::string_view transferDone;
    std::string_view typeBinary; // sent after login when the dialect has TYPE
    std::string_view probeCommand; // the cheapest command of the dialect
};

constexpr DialectTexts CLASSIC_TEXTS{
    REPLY_END, REPLY_BANNER, REPLY_PASSWORD_EXPECTED, REPLY_LOGGED_IN, REPLY_GOOD_BYE,
    REPLY_PORT_OK, {}, REPLY_OPENING_DATA, REPLY_TRANSFER_DONE, {}, "PWD",
};
constexpr DialectTexts STANDARD_TEXTS{
    STD_END, STD_BANNER, STD_PASSWORD_EXPECTED, STD_LOGGED_IN, STD_GOOD_BYE,
    STD_PORT_OK, STD_EPRT_OK, STD_OPENING_DATA, STD_TRANSFER_DONE, STD_TYPE_BINARY, "NOOP",
};
// What the plain line server of the limits answers (see limit-retr-files):
// the bare codes.
constexpr DialectTexts PLAIN_TEXTS{
    "\r\n", "220\r\n", "331\r\n", "230\r\n", "221\r\n", "200\r\n", "200\r\n", "150\r\n", "226\r\n", "200\r\n", "NOOP",
};

const DialectTexts& texts_of(Dialect dialect)
{
    switch (dialect) {
    case Dialect::Classic: return CLASSIC_TEXTS;
    case Dialect::Standard: return STANDARD_TEXTS;
    case Dialect::Plain: break;
    }
    return PLAIN_TEXTS;
}

bool passive(DataMode mode)
{
    return mode == DataMode::Pasv || mode == DataMode::Epsv;
}

struct Account {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    Dialect dialect = Dialect::Classic;
    DataMode dataMode = DataMode::Port;
};

// Sessions of one measurement connect one at a time, each waiting for its
// banner before the next connects. The server listens with a backlog of one:
// connections that arrive together overflow its accept queue, and with SYN
// cookies on, Linux then drops the connection on the server's side while the
// client sees it established and waits for a banner that never comes.
std::mutex gConnectMutex;

// The exit status of a measurement the server cannot make because it does not
// have a command it needs (a 500 or 502 reply to EPRT, PASV or EPSV), so that
// run.sh can tell it from a failure.
constexpr int EXIT_NOT_SUPPORTED = 3;
std::atomic<bool> gNotSupported{false};

// The numbers of a PASV reply, "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2).":
// the address (host order) and port; false when the reply has no such group.
bool parse_pasv_reply(const std::string& reply, std::uint32_t* address, std::uint16_t* port)
{
    std::size_t open = reply.find('(');
    if (reply.rfind("227 ", 0) != 0 || open == std::string::npos)
        return false;
    unsigned n[6] = {};
    char close = 0;
    if (std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u%c", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5],
                    &close) != 7 ||
        close != ')')
        return false;
    for (unsigned value : n) {
        if (value > 255)
            return false;
    }
    *address = n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3];
    *port = static_cast<std::uint16_t>(n[4] << 8 | n[5]);
    return true;
}

// The port of an EPSV reply, "229 Entering Extended Passive Mode (|||port|)".
bool parse_epsv_reply(const std::string& reply, std::uint16_t* port)
{
    std::size_t open = reply.find("(|||");
    if (reply.rfind("229 ", 0) != 0 || open == std::string::npos)
        return false;
    unsigned value = 0;
    char close[3] = {};
    if (std::sscanf(reply.c_str() + open, "(|||%u%2c", &value, close) != 2 || std::string_view(close, 2) != "|)" ||
        value == 0 || value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// An FTP control connection to the server, in one dialect.
class FtpSession {
public:
    bool open(std::uint16_t port, Dialect dialect, const Deadline& deadline, std::string* error)
    {
        texts_ = &texts_of(dialect);
        std::lock_guard oneAtATime(gConnectMutex);
        Fd fd = connect_loopback(port, error);
        if (!fd.valid())
            return false;
        set_no_delay(fd.get());
        control_ = LineConnection(std::move(fd));
        std::string banner;
        return read_reply(deadline, &banner, error) && expect(banner, texts_->banner, error);
    }

    // USER and PASS, then TYPE I where the dialect has TYPE (as every client
    // of the standard dialect sends it before a transfer).
    bool login(const Account& account, const Deadline& deadline, std::string* error)
    {
        dataMode_ = account.dataMode;
        return open(account.port, account.dialect, deadline, error) &&
               command("USER " + account.user, texts_->passwordExpected, deadline, error) &&
               command("PASS " + account.password, texts_->loggedIn, deadline, error) &&
               (texts_->typeBinary.empty() || command("TYPE I", texts_->typeBinary, deadline, error));
    }

    // Sends line with CR LF and checks that the reply is exactly wanted.
    bool command(const std::string& line, std::string_view wanted, const Deadline& deadline, std::string* error)
    {
        std::string reply;
        if (!send_line(line, error) || !read_reply(deadline, &reply, error))
            return false;
        return expect(reply, wanted, error, line);
    }

    bool send_line(const std::string& line, std::string* error)
    {
        return send_all(control_.fd(), line + std::string(LINE_END), error);
    }

    // One whole reply: its line, or in the standard dialect every line from
    // "NNN-" up to the one that opens with "NNN ".
    bool read_reply(const Deadline& deadline, std::string* reply, std::string* error)
    {
        if (!control_.read_until(texts_->end, deadline, reply, error))
            return false;
        if (texts_ != &STANDARD_TEXTS || reply->size() < 4 || (*reply)[3] != '-')
            return true;
        const std::string last = reply->substr(0, 3) + " ";
        // Bounded by the deadline, and by a count of lines.
        for (int lines = 1; lines < 1000; ++lines) {
            std::string line;
            if (!control_.read_until(texts_->end, deadline, &line, error))
                return false;
            *reply += line;
            if (line.rfind(last, 0) == 0)
                return true;
        }
        *error = "a reply of more than 1000 lines";
        return false;
    }

    // Sets up the data connection of the next transfer command in the
    // session's mode. Active (PORT, EPRT): listens on 127.0.0.1 and names the
    // listener. Passive (PASV, EPSV): asks for the server's port and connects
    // to it at once, as clients do.
    bool prepare_data(const Deadline& deadline, std::string* error)
    {
        dataListener_.close();
        passiveData_.close();
        if (passive(dataMode_))
            return open_passive(deadline, error);
        std::uint16_t port = 0;
        dataListener_ = listen_loopback(&port, error);
        if (!dataListener_.valid())
            return false;
        char argument[64];
        if (dataMode_ == DataMode::Port) {
            std::snprintf(argument, sizeof argument, "PORT 127,0,0,1,%u,%u", port >> 8, port & 0xffu);
            return command(argument, texts_->portOk, deadline, error);
        }
        std::snprintf(argument, sizeof argument, "EPRT |1|127.0.0.1|%u|", port);
        std::string reply;
        if (!send_line(argument, error) || !read_reply(deadline, &reply, error))
            return false;
        if (expect(reply, texts_->eprtOk, error, argument))
            return true;
        note_not_supported(reply);
        return false;
    }

    // After a transfer command: its 150, then the data connection (the
    // server's, in active mode; the one made after PASV or EPSV, in passive
    // mode). A reply in place of the connection ends the wait at once.
    Fd await_data(const Deadline& deadline, std::string* error)
    {
        std::string reply;
        if (!read_reply(deadline, &reply, error) || !expect(reply, texts_->openingData, error))
            return {};
        if (passive(dataMode_))
            return std::move(passiveData_);
        if (!control_.has_pending()) {
            int ready = wait_readable({dataListener_.get(), control_.fd()}, deadline);
            if (ready < 0) {
                *error = "the server did not open the data connection in time";
                return {};
            }
            if (ready == 1) {
                if (read_reply(deadline, &reply, error))
                    *error = "the server answered \"" + printable(reply) + "\" instead of connecting";
                return {};
            }
        }
        return accept_one(dataListener_.get(), deadline, error);
    }

    // The reply that ends a transfer.
    bool read_transfer_done(const Deadline& deadline, std::string* error)
    {
        std::string reply;
        return read_reply(deadline, &reply, error) && expect(reply, texts_->transferDone, error);
    }

    bool quit(const Deadline& deadline, std::string* error)
    {
        return command("QUIT", texts_->goodBye, deadline, error) && control_.read_close(deadline, error);
    }

    [[nodiscard]] LineConnection& control() { return control_; }
    [[nodiscard]] const DialectTexts& texts() const { return *texts_; }
    // Ends the session abruptly: the control connection is reset.
    void reset()
    {
        control_.reset();
        dataListener_.close();
        passiveData_.close();
    }

    static bool expect(const std::string& reply, std::string_view wanted, std::string* error,
                       const std::string& after = "")
    {
        if (reply == wanted)
            return true;
        *error = (after.empty() ? std::string() : "after \"" + after.substr(0, after.find(' ')) + "\": ") +
                 "the server answered \"" + printable(reply) + "\", not \"" +
                 printable(wanted) + "\"";
        return false;
    }

private:
    // A server without the command answers 500 or 502.
    static void note_not_supported(const std::string& reply)
    {
        if (reply.rfind("500 ", 0) == 0 || reply.rfind("502 ", 0) == 0)
            gNotSupported = true;
    }

    // A one-line reply with this code ("227 ").
    static bool expect_code(const std::string& reply, std::string_view code, const std::string& after,
                            std::string* error)
    {
        if (reply.rfind(code, 0) == 0 && reply.find('\n') == reply.size() - 1)
            return true;
        note_not_supported(reply);
        *error = "after \"" + after.substr(0, after.find(' ')) + "\": the server answered \"" +
                 printable(reply) + "\", not a " + std::string(code.substr(0, 3)) + " reply";
        return false;
    }

    bool open_passive(const Deadline& deadline, std::string* error)
    {
        const bool pasv = dataMode_ == DataMode::Pasv;
        const std::string line = pasv ? "PASV" : "EPSV";
        std::string reply;
        if (!send_line(line, error) || !read_reply(deadline, &reply, error) ||
            !expect_code(reply, pasv ? "227 " : "229 ", line, error))
            return false;
        // The data connection goes to the address of the control connection:
        // 127.0.0.1 here.
        std::uint32_t address = INADDR_LOOPBACK;
        std::uint16_t port = 0;
        const bool parsed = pasv ? parse_pasv_reply(reply, &address, &port) : parse_epsv_reply(reply, &port);
        if (!parsed || port == 0) {
            *error = "cannot read the port of \"" + printable(reply) + "\"";
            return false;
        }
        if (address != INADDR_LOOPBACK) {
            *error = "\"" + printable(reply) + "\" names an address other than the control "
                     "connection's (127.0.0.1)";
            return false;
        }
        passiveData_ = connect_loopback(port, error);
        return passiveData_.valid();
    }

    const DialectTexts* texts_ = &CLASSIC_TEXTS;
    DataMode dataMode_ = DataMode::Port;
    LineConnection control_;
    Fd dataListener_;
    Fd passiveData_;
};

// ---------------------------------------------------------------- server process figures

// CPU time of each thread of a process so far, in nanoseconds, by thread id.
std::optional<std::map<long, std::uint64_t>> process_thread_cpu_ns(int pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr)
        return std::nullopt;
    std::map<long, std::uint64_t> threads;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::FILE* stat = std::fopen((dir + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (stat == nullptr)
            continue;
        unsigned long long ns = 0;
        if (std::fscanf(stat, "%llu", &ns) == 1)
            threads[std::strtol(entry->d_name, nullptr, 10)] = ns;
        std::fclose(stat);
    }
    ::closedir(tasks);
    return threads;
}

// CPU time of every thread of a process so far, in nanoseconds.
std::optional<std::uint64_t> process_cpu_ns(int pid)
{
    std::optional<std::map<long, std::uint64_t>> threads = process_thread_cpu_ns(pid);
    if (!threads)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& [tid, ns] : *threads)
        total += ns;
    return total;
}

// The CPU time a process has been charged so far, utime + stime of
// /proc/PID/stat (every thread, ended ones included), in milliseconds; in
// clock ticks, so good to 10 ms.
std::optional<double> process_stat_cpu_ms(int pid)
{
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return std::nullopt;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // The name in parentheses may hold anything; the fields after it are
    // state (3), ... utime (14), stime (15).
    const char* after = read ? std::strrchr(line, ')') : nullptr;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (after == nullptr ||
        std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(ticks > 0 ? ticks : 100);
}

// The resident set of a process, in KiB.
std::optional<long> process_rss_kib(int pid)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr)
        return std::nullopt;
    char line[256];
    std::optional<long> rss;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        long value = 0;
        if (std::sscanf(line, "VmRSS: %ld kB", &value) == 1) {
            rss = value;
            break;
        }
    }
    std::fclose(status);
    return rss;
}

// Samples a process's resident set every few milliseconds while it lives.
class RssWatch {
public:
    explicit RssWatch(int pid) : pid_(pid) {}
    // Takes the "before" figure and starts sampling.
    void start()
    {
        if (pid_ <= 0)
            return;
        before_ = process_rss_kib(pid_).value_or(0);
        peak_ = before_;
        sampler_ = std::thread([this] {
            // Bounded by the owner's lifetime and by a count (an hour of samples).
            for (int i = 0; i < 360000 && !stop_.load(); ++i) {
                long now = process_rss_kib(pid_).value_or(0);
                long seen = peak_.load();
                while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~RssWatch() { finish(); }
    RssWatch(const RssWatch&) = delete;
    RssWatch& operator=(const RssWatch&) = delete;
    void finish()
    {
        if (sampler_.joinable()) {
            stop_ = true;
            sampler_.join();
            after_ = process_rss_kib(pid_).value_or(0);
        }
    }
    [[nodiscard]] bool active() const { return pid_ > 0; }
    [[nodiscard]] long before() const { return before_; }
    [[nodiscard]] long peak() const { return peak_.load(); }
    [[nodiscard]] long after() const { return after_; }

private:
    int pid_;
    long before_ = 0;
    std::atomic<long> peak_{0};
    long after_ = 0;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

// ---------------------------------------------------------------- running jobs at once

// One session's part in a measurement: prepare (untimed), then the timed work.
struct Job {
    std::function<bool(std::string*)> prepare;
    std::function<bool(std::string*)> work;
    std::function<bool(std::string*)> finish; // untimed, after the work
};

struct Timing {
    bool ok = false;
    std::string error;
    double seconds = 0;
};

// Prepares every job, starts their timed parts together and measures from the
// start until the last one has ended. atStart runs once everything is
// prepared, just before the timed parts begin; atEnd once they have all
// ended, before any job's finish (so the sessions are still there).
Timing run_together(std::vector<Job>& jobs, const std::function<void()>& atStart = {},
                    const std::function<void()>& atEnd = {})
{
    const std::size_t count = jobs.size();
    std::latch ready(static_cast<std::ptrdiff_t>(count));
    std::latch go(1);
    std::latch worked(static_cast<std::ptrdiff_t>(count));
    std::latch finishing(1);
    std::vector<std::string> errors(count);
    std::vector<Clock::time_point> ends(count);
    std::vector<char> failed(count, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            bool prepared = !jobs[i].prepare || jobs[i].prepare(&errors[i]);
            ready.count_down();
            go.wait();
            const bool done = prepared && jobs[i].work(&errors[i]);
            ends[i] = Clock::now();
            worked.count_down();
            finishing.wait();
            if (!done || (jobs[i].finish && !jobs[i].finish(&errors[i])))
                failed[i] = 1;
        });
    }
    ready.wait();
    if (atStart)
        atStart();
    Clock::time_point start = Clock::now();
    go.count_down();
    worked.wait();
    if (atEnd)
        atEnd();
    finishing.count_down();
    for (std::thread& thread : threads)
        thread.join();
    Timing timing;
    for (std::size_t i = 0; i < count; ++i) {
        if (failed[i] != 0) {
            timing.error = "session " + std::to_string(i + 1) + ": " + errors[i];
            return timing;
        }
    }
    timing.seconds = Seconds(*std::max_element(ends.begin(), ends.end()) - start).count();
    timing.ok = true;
    return timing;
}

// ---------------------------------------------------------------- statistics and output

double percentile(std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// The tag that print_result and print_range add to a figure's name (":a" ...).
std::string gResultTag;

void print_result(const std::string& name, double value, const char* unit)
{
    std::printf("RESULT %s%s %.6g %s\n", name.c_str(), gResultTag.empty() ? "" : (":" + gResultTag).c_str(), value,
                unit);
    std::fflush(stdout);
}

// The lowest and highest of the runs, beside the median.
void print_range(const std::string& name, const std::vector<double>& values)
{
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("RANGE %s%s %.6g %.6g\n", name.c_str(), gResultTag.empty() ? "" : (":" + gResultTag).c_str(), *low,
                *high);
    std::fflush(stdout);
}

int fail(const std::string& what, const std::string& error)
{
    std::fprintf(stderr, "kavlune_bench %s: %s\n", what.c_str(), error.c_str());
    return gNotSupported ? EXIT_NOT_SUPPORTED : 1;
}

// What the server itself spent over the runs of one measurement: its
// resident set (growth over the run and peak) and its CPU time.
struct ServerFigures {
    std::vector<long> growth;
    std::vector<long> peaks;
    std::vector<double> cpuMs;
    // The same from utime + stime (process_stat_cpu_ms).
    std::vector<double> statCpuMs;
};

// One server that a measurement runs against. A measurement may run against
// two or three (--port2 ..., --port3 ...): then they take its runs in turns,
// so that each run of one meets the machine in the state the others met a
// moment before, and every figure is tagged with its server's letter.
struct Target {
    std::string tag; // empty when alone; "a", "b", "c" in turns
    Account account;
    int serverPid = 0;
    std::string command; // what a round trip sends (pwd-rtt)
    ServerFigures figures;
};

struct Common {
    int sessions = 1;
    int runs = 5;
    int warmUpRuns = 1; // throughput only: runs made first and not counted
    double timeLimit = 120; // seconds per run
    int serverPid = 0;
    std::size_t receiveBlock = DEFAULT_RECEIVE_BLOCK;
    std::size_t bufferOffset = 0; // receive buffers start this far past a page boundary
    Account account; // the first target's
    std::vector<Target> targets;
};

bool read_common(const Options& options, Common* common, std::string* error)
{
    common->sessions = static_cast<int>(options.number("sessions", 1));
    common->runs = static_cast<int>(options.number("runs", 5));
    common->warmUpRuns = static_cast<int>(options.number("warm-up-runs", 1));
    common->timeLimit = static_cast<double>(options.number("time-limit", 120));
    common->serverPid = static_cast<int>(options.number("server-pid", 0));
    common->receiveBlock = static_cast<std::size_t>(options.number("block", DEFAULT_RECEIVE_BLOCK));
    common->bufferOffset = static_cast<std::size_t>(options.number("offset", 0));
    common->account.port = static_cast<std::uint16_t>(options.number("port", 0));
    common->account.user = options.text("user", "bench");
    common->account.password = options.text("password");
    if (const char* password = std::getenv("KAVLUNE_BENCH_PASSWORD"); password != nullptr && !options.has("password"))
        common->account.password = password;
    if (common->sessions < 1 || common->sessions > MAX_PARALLEL) {
        *error = "--sessions must be from 1 to 5";
        return false;
    }
    if (common->runs < 1 || common->runs > 100) {
        *error = "--runs must be from 1 to 100";
        return false;
    }
    if (common->warmUpRuns < 0 || common->warmUpRuns > 10) {
        *error = "--warm-up-runs must be from 0 to 10";
        return false;
    }
    if (common->bufferOffset >= PAGE_SIZE) {
        *error = "--offset must be below the page size";
        return false;
    }
    if (common->receiveBlock < 1 || common->receiveBlock > (64u << 20)) {
        *error = "--block must be from 1 byte to 64 MiB";
        return false;
    }
    // The first target from --port, --dialect, --data, --server-pid and
    // --command; the second and third from the same options ending in 2 and
    // 3, each by default the first one's.
    const std::map<std::string, DataMode> modes{
        {"port", DataMode::Port}, {"eprt", DataMode::Eprt}, {"pasv", DataMode::Pasv}, {"epsv", DataMode::Epsv}};
    common->targets.clear();
    for (const std::string suffix : {"", "2", "3"}) {
        if (!suffix.empty() && !options.has("port" + suffix))
            break;
        auto option = [&](const std::string& key, const std::string& fallback) {
            return options.text(key + suffix, options.text(key, fallback));
        };
        Target target;
        target.account = common->account;
        target.account.port = static_cast<std::uint16_t>(std::strtol(option("port", "0").c_str(), nullptr, 10));
        target.serverPid = static_cast<int>(std::strtol(option("server-pid", "0").c_str(), nullptr, 10));
        target.command = option("command", "PWD");
        const std::string dialect = option("dialect", "classic");
        if (dialect == "classic") {
            target.account.dialect = Dialect::Classic;
        } else if (dialect == "standard") {
            target.account.dialect = Dialect::Standard;
        } else {
            *error = "--dialect" + suffix + " is classic or standard";
            return false;
        }
        auto mode = modes.find(option("data", "port"));
        if (mode == modes.end()) {
            *error = "--data" + suffix + " is port, eprt, pasv or epsv";
            return false;
        }
        target.account.dataMode = mode->second;
        common->targets.push_back(std::move(target));
    }
    if (common->targets.size() > 1) {
        const char* tags[] = {"a", "b", "c"};
        for (std::size_t i = 0; i < common->targets.size(); ++i)
            common->targets[i].tag = tags[i];
    }
    common->account = common->targets.front().account;
    return true;
}

// The targets in the order of one run: every second run the other way round,
// so that no target always goes first.
std::vector<std::size_t> turn_order(const Common& common, int run)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < common.targets.size(); ++i)
        order.push_back(i);
    if (run % 2 == 0)
        std::reverse(order.begin(), order.end());
    return order;
}

// A target's tag as shown beside a measurement's name in its progress lines.
std::string shown_tag(const Target& target)
{
    return target.tag.empty() ? "" : " [" + target.tag + "]";
}

// Whether the session's data mode exists in its dialect.
bool data_mode_usable(const Common& common, std::string* error)
{
    for (const Target& target : common.targets) {
        if (target.account.dialect == Dialect::Classic && target.account.dataMode != DataMode::Port) {
            *error = "the classic dialect has only PORT";
            return false;
        }
    }
    return true;
}

std::string label(const std::string& name, const Common& common)
{
    return name + "." + std::to_string(common.sessions);
}

// A limit's name with the receive unit and buffer offset when they are not
// the defaults, so that variants can be told apart in the results.
std::string limit_name(std::string name, const Common& common)
{
    if (common.receiveBlock != DEFAULT_RECEIVE_BLOCK)
        name += "-block-" + std::to_string(common.receiveBlock);
    if (common.bufferOffset != 0)
        name += "-offset-" + std::to_string(common.bufferOffset);
    return name;
}

// Runs a throughput measurement common.runs times; prints each run and the median.
// A throughput measurement that runs against a single target (a limit).
int report_throughput(const std::string& name, const Common& common, std::uint64_t bytesPerRun,
                      const std::function<Timing(int run)>& once)
{
    std::vector<double> rates;
    for (int run = 1 - common.warmUpRuns; run <= common.runs; ++run) {
        Timing timing = once(run);
        const std::string which = run < 1 ? "warm-up" : "run " + std::to_string(run);
        if (!timing.ok)
            return fail(name, which + ": " + timing.error);
        double rate = static_cast<double>(bytesPerRun) / MB / timing.seconds;
        std::printf("%s: %s: %.1f MB/s (%" PRIu64 " bytes in %.3f s)\n", label(name, common).c_str(), which.c_str(),
                    rate, bytesPerRun, timing.seconds);
        std::fflush(stdout);
        if (run >= 1)
            rates.push_back(rate);
    }
    print_result(label(name, common), median(rates), "MB/s");
    print_range(label(name, common), rates);
    return 0;
}

void report_server(const std::string& name, const Common& common, const ServerFigures& figures);

// A throughput measurement against the server targets, which take each run
// in turns; then every target's median and the server's own figures.
int report_target_throughput(const std::string& name, Common& common, std::uint64_t bytesPerRun,
                             const std::function<Timing(int run, Target& target)>& once)
{
    std::vector<std::vector<double>> rates(common.targets.size());
    for (int run = 1 - common.warmUpRuns; run <= common.runs; ++run) {
        for (std::size_t i : turn_order(common, run)) {
            Target& target = common.targets[i];
            Timing timing = once(run, target);
            const std::string which = run < 1 ? "warm-up" : "run " + std::to_string(run);
            if (!timing.ok)
                return fail(name + shown_tag(target), which + ": " + timing.error);
            double rate = static_cast<double>(bytesPerRun) / MB / timing.seconds;
            std::printf("%s%s: %s: %.1f MB/s (%" PRIu64 " bytes in %.3f s)\n", label(name, common).c_str(),
                        shown_tag(target).c_str(), which.c_str(), rate, bytesPerRun, timing.seconds);
            std::fflush(stdout);
            if (run >= 1)
                rates[i].push_back(rate);
        }
    }
    for (std::size_t i = 0; i < common.targets.size(); ++i) {
        gResultTag = common.targets[i].tag;
        print_result(label(name, common), median(rates[i]), "MB/s");
        print_range(label(name, common), rates[i]);
        report_server(name, common, common.targets[i].figures);
    }
    gResultTag.clear();
    return 0;
}

// The server's CPU time since a start, in milliseconds: the sum over its
// threads, which does not depend on how long the work waited for a processor
// on a busy machine. Counted thread by thread: a thread that started since
// counts from 0, one that has ended since is not counted (the measurements
// take the end before their sessions quit).
class CpuWatch {
public:
    explicit CpuWatch(int pid) : pid_(pid) {}
    void start()
    {
        if (pid_ > 0)
            before_ = process_thread_cpu_ns(pid_);
    }
    [[nodiscard]] std::optional<double> elapsed_ms() const
    {
        if (!before_)
            return std::nullopt;
        std::optional<std::map<long, std::uint64_t>> after = process_thread_cpu_ns(pid_);
        if (!after)
            return std::nullopt;
        std::uint64_t total = 0;
        for (const auto& [tid, ns] : *after) {
            auto earlier = before_->find(tid);
            const std::uint64_t from = earlier == before_->end() ? 0 : earlier->second;
            total += ns > from ? ns - from : 0;
        }
        return static_cast<double>(total) / 1e6;
    }

private:
    int pid_;
    std::optional<std::map<long, std::uint64_t>> before_;
};

// Runs the jobs together while the server's resident set and CPU time are
// watched, from the moment every session is logged in (a login's password
// check takes its own memory and time and gives the memory back). Runs after
// the warm-up add their figures.
Timing run_watching_server(std::vector<Job>& jobs, const Common& common, Target& target, const char* name, int run)
{
    ServerFigures& figures = target.figures;
    RssWatch watch(target.serverPid);
    CpuWatch cpu(target.serverPid);
    std::optional<double> cpuMs;
    std::optional<double> statBefore;
    std::optional<double> statAfter;
    Timing timing = run_together(
        jobs,
        [&] {
            watch.start();
            cpu.start();
            statBefore = process_stat_cpu_ms(target.serverPid);
        },
        [&] {
            cpuMs = cpu.elapsed_ms();
            statAfter = process_stat_cpu_ms(target.serverPid);
            watch.finish();
        });
    if (timing.ok && watch.active() && run >= 1) {
        figures.growth.push_back(watch.peak() - watch.before());
        figures.peaks.push_back(watch.peak());
        if (cpuMs)
            figures.cpuMs.push_back(*cpuMs);
        if (statBefore && statAfter)
            figures.statCpuMs.push_back(*statAfter - *statBefore);
        std::printf("%s%s: server resident set %ld KiB before, %ld KiB at most during, %ld KiB after; CPU %.1f ms\n",
                    label(name, common).c_str(), shown_tag(target).c_str(), watch.before(), watch.peak(),
                    watch.after(), cpuMs.value_or(0));
    }
    return timing;
}

void report_server(const std::string& name, const Common& common, const ServerFigures& figures)
{
    if (figures.growth.empty())
        return;
    std::vector<double> asDouble(figures.growth.begin(), figures.growth.end());
    print_result(label(name, common) + ".rss-growth", median(asDouble), "KiB");
    print_result(label(name, common) + ".rss-peak",
                 static_cast<double>(*std::max_element(figures.peaks.begin(), figures.peaks.end())), "KiB");
    if (!figures.cpuMs.empty())
        print_result(label(name, common) + ".cpu", median(figures.cpuMs), "ms");
    if (!figures.statCpuMs.empty())
        print_result(label(name, common) + ".cpu-stat", median(figures.statCpuMs), "ms");
}

// ---------------------------------------------------------------- RETR and its limit

// One session's download in a measurement: login and PORT (untimed), then
// RETR up to its 226 (timed), then the byte count and QUIT (untimed). The
// job holds pointers to the plan, the session, the buffer and the count,
// which must outlive it. afterReceive, when given, runs as soon as the data
// connection has ended, whether every byte came or not; quitAfter false
// leaves the session logged in.
struct RetrPlan {
    const Common* common;
    const Account* account; // the server and dialect the session logs in to
    const std::string* name;
    std::uint64_t size;
    int verifyFd = -1;
    std::function<void()> afterReceive = {};
    bool quitAfter = true;
};

Job retr_job(const RetrPlan& plan, FtpSession* session, const PageBuffer* buffer, std::uint64_t* total)
{
    Job job;
    job.prepare = [plan, session](std::string* err) {
        Deadline deadline = Deadline::in(30);
        return session->login(*plan.account, deadline, err) && session->prepare_data(deadline, err);
    };
    job.work = [plan, session, buffer, total](std::string* err) {
        Deadline deadline = Deadline::in(plan.common->timeLimit);
        if (!session->send_line("RETR " + *plan.name, err))
            return false;
        Fd data = session->await_data(deadline, err);
        const bool whole = data.valid() && receive_to_end(data.get(), *buffer, deadline, plan.verifyFd, total, err);
        if (plan.afterReceive)
            plan.afterReceive();
        if (!whole)
            return false;
        data.close();
        return session->read_transfer_done(deadline, err);
    };
    job.finish = [plan, session, total](std::string* err) {
        if (*total != plan.size) {
            *err = "received " + std::to_string(*total) + " bytes, not " + std::to_string(plan.size);
            return false;
        }
        return !plan.quitAfter || session->quit(Deadline::in(10), err);
    };
    return job;
}

int bench_retr(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error) || !data_mode_usable(common, &error))
        return fail("retr", error);
    const std::string name = options.text("name");
    const auto size = static_cast<std::uint64_t>(options.number("size", -1));
    const std::string verifyPath = options.text("verify");
    if (name.empty() || !options.has("size"))
        return fail("retr", "--name and --size are required");
    Fd verifyFd;
    if (!verifyPath.empty()) {
        verifyFd = Fd(::open(verifyPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!verifyFd.valid())
            return fail("retr", errno_text(verifyPath.c_str()));
    }

    const int sessions = common.sessions;
    auto once = [&](int run, Target& target) {
        std::vector<FtpSession> ftp(static_cast<std::size_t>(sessions));
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        std::vector<std::uint64_t> received(static_cast<std::size_t>(sessions), 0);
        std::vector<Job> jobs;
        for (int i = 0; i < sessions; ++i) {
            buffers.push_back(std::make_unique<PageBuffer>(common.receiveBlock, common.bufferOffset));
            RetrPlan plan{&common, &target.account, &name, size, verifyFd.get()};
            jobs.push_back(retr_job(plan, &ftp[static_cast<std::size_t>(i)], buffers.back().get(),
                                    &received[static_cast<std::size_t>(i)]));
        }
        return run_watching_server(jobs, common, target, "retr", run);
    };
    return report_target_throughput("retr", common, size * static_cast<std::uint64_t>(sessions), once);
}

// The RETR limit: each sender thread connects to its receiver and hands the
// whole file to one sendfile; the receivers use the download client's loop.
int bench_limit_sendfile(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("limit-sendfile", error);
    const std::string path = options.text("file");
    std::optional<std::uint64_t> size = file_size(path);
    if (!size)
        return fail("limit-sendfile", "--file must name a regular file");
    // --unit splits the one sendfile into calls of that many bytes, to show
    // what the unit of sending costs.
    const auto unit = static_cast<std::size_t>(options.number("unit", static_cast<long long>(SENDFILE_MAX)));
    if (unit < 1 || unit > SENDFILE_MAX)
        return fail("limit-sendfile", "--unit must be from 1 to " + std::to_string(SENDFILE_MAX));
    // --method copy reads unit bytes into a buffer and sends them, the way a
    // read-and-send loop moves a file.
    const std::string method = options.text("method", "sendfile");
    if (method != "sendfile" && method != "copy")
        return fail("limit-sendfile", "--method is sendfile or copy");
    const bool copy = method == "copy";
    if (copy && !options.has("unit"))
        return fail("limit-sendfile", "--method copy needs --unit");
    const std::string name = copy                  ? "limit-copy-unit-" + std::to_string(unit)
                             : unit == SENDFILE_MAX ? "limit-sendfile"
                                                    : "limit-sendfile-unit-" + std::to_string(unit);
    const int sessions = common.sessions;
    auto once = [&](int) {
        std::vector<Fd> listeners(static_cast<std::size_t>(sessions));
        std::vector<std::uint16_t> ports(static_cast<std::size_t>(sessions), 0);
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        std::vector<std::uint64_t> received(static_cast<std::size_t>(sessions), 0);
        std::vector<Job> jobs;
        for (int i = 0; i < sessions; ++i) {
            auto index = static_cast<std::size_t>(i);
            buffers.push_back(std::make_unique<PageBuffer>(common.receiveBlock, common.bufferOffset));
            Job job;
            job.prepare = [&, index](std::string* err) {
                listeners[index] = listen_loopback(&ports[index], err);
                return listeners[index].valid();
            };
            job.work = [&, index](std::string* err) {
                Deadline deadline = Deadline::in(common.timeLimit);
                std::string senderError;
                bool sent = false;
                std::thread sender([&] {
                    run_on_server_cpus();
                    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                    Fd socket = connect_loopback(ports[index], &senderError);
                    if (!file.valid() && senderError.empty())
                        senderError = errno_text(path.c_str());
                    if (!file.valid() || !socket.valid())
                        return;
                    if (!copy) {
                        sent = send_file(socket.get(), file.get(), *size, &senderError, unit);
                        return;
                    }
                    PageBuffer block(unit, common.bufferOffset);
                    for (std::uint64_t done = 0; done < *size;) {
                        ssize_t got = ::read(file.get(), block.data(), unit);
                        if (got <= 0) {
                            senderError = got == 0 ? "the file ended early" : errno_text("read");
                            return;
                        }
                        if (!send_all(socket.get(), std::string_view(block.data(), static_cast<std::size_t>(got)),
                                      &senderError))
                            return;
                        done += static_cast<std::uint64_t>(got);
                    }
                    sent = true;
                });
                Fd data = accept_one(listeners[index].get(), deadline, err);
                bool ok = data.valid() && receive_to_end(data.get(), *buffers[index], deadline, -1, &received[index], err);
                if (!data.valid())
                    (void)::shutdown(listeners[index].get(), SHUT_RDWR);
                sender.join();
                if (ok && !sent)
                    *err = senderError;
                return ok && sent;
            };
            job.finish = [&, index](std::string* err) {
                if (received[index] != *size) {
                    *err = "received " + std::to_string(received[index]) + " bytes, not " + std::to_string(*size);
                    return false;
                }
                return true;
            };
            jobs.push_back(std::move(job));
        }
        return run_together(jobs);
    };
    return report_throughput(limit_name(name, common), common, *size * static_cast<std::uint64_t>(sessions), once);
}

// ---------------------------------------------------------------- STOR and its limit

// Writes back dirty pages, so that no run pays for the writeback of the one before.
void settle_page_cache()
{
    ::sync();
}

int bench_stor(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error) || !data_mode_usable(common, &error))
        return fail("stor", error);
    const std::string source = options.text("source");
    const std::string name = options.text("name", "stored.bin");
    const std::string root = options.text("root");
    std::optional<std::uint64_t> size = file_size(source);
    if (!size)
        return fail("stor", "--source must name a regular file");
    if (root.empty())
        return fail("stor", "--root (the server's root folder) is required to check what was stored");
    const int sessions = common.sessions;
    auto stored_name = [&](int i) { return sessions == 1 ? name : name + "." + std::to_string(i + 1); };

    // Every target stores into the same folder, one run after another.
    auto once = [&](int run, Target& target) {
        // Every run creates its files anew, as the limit does.
        for (int i = 0; i < sessions; ++i)
            (void)::unlink((root + "/" + stored_name(i)).c_str());
        settle_page_cache();
        std::vector<FtpSession> ftp(static_cast<std::size_t>(sessions));
        std::vector<Job> jobs;
        for (int i = 0; i < sessions; ++i) {
            // The jobs run after this loop: they hold a pointer, not the loop's reference.
            FtpSession* session = &ftp[static_cast<std::size_t>(i)];
            Job job;
            job.prepare = [&, session](std::string* err) {
                Deadline deadline = Deadline::in(30);
                return session->login(target.account, deadline, err) && session->prepare_data(deadline, err);
            };
            job.work = [&, i, session](std::string* err) {
                Deadline deadline = Deadline::in(common.timeLimit);
                if (!session->send_line("STOR " + stored_name(i), err))
                    return false;
                Fd data = session->await_data(deadline, err);
                if (!data.valid())
                    return false;
                Fd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
                if (!file.valid()) {
                    *err = errno_text(source.c_str());
                    return false;
                }
                if (!send_file(data.get(), file.get(), *size, err))
                    return false;
                data.close();
                return session->read_transfer_done(deadline, err);
            };
            job.finish = [&, i, session](std::string* err) {
                std::optional<std::uint64_t> stored = file_size(root + "/" + stored_name(i));
                if (stored != size) {
                    *err = "the stored file has " + (stored ? std::to_string(*stored) : std::string("no")) +
                           " bytes, not " + std::to_string(*size);
                    return false;
                }
                return session->quit(Deadline::in(10), err);
            };
            jobs.push_back(std::move(job));
        }
        return run_watching_server(jobs, common, target, "stor", run);
    };
    return report_target_throughput("stor", common, *size * static_cast<std::uint64_t>(sessions), once);
}

// The STOR limit: each receiver thread connects to its sender (as the server
// connects to the client), receives into a page-aligned buffer and writes to a
// new file; the senders use the upload client's sendfile.
int bench_limit_receive_write(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("limit-receive-write", error);
    const std::string source = options.text("source");
    const std::string dir = options.text("dir");
    std::optional<std::uint64_t> size = file_size(source);
    if (!size || dir.empty())
        return fail("limit-receive-write", "--source (a regular file) and --dir are required");
    const int sessions = common.sessions;
    auto target = [&](int i) { return dir + "/limit-written." + std::to_string(i + 1); };
    auto once = [&](int) {
        for (int i = 0; i < sessions; ++i)
            (void)::unlink(target(i).c_str());
        settle_page_cache();
        std::vector<Fd> listeners(static_cast<std::size_t>(sessions));
        std::vector<std::uint16_t> ports(static_cast<std::size_t>(sessions), 0);
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        std::vector<Job> jobs;
        for (int i = 0; i < sessions; ++i) {
            auto index = static_cast<std::size_t>(i);
            buffers.push_back(std::make_unique<PageBuffer>(common.receiveBlock, common.bufferOffset));
            Job job;
            job.prepare = [&, index](std::string* err) {
                listeners[index] = listen_loopback(&ports[index], err);
                return listeners[index].valid();
            };
            job.work = [&, i, index](std::string* err) {
                Deadline deadline = Deadline::in(common.timeLimit);
                std::string receiverError;
                bool stored = false;
                std::uint64_t total = 0;
                std::thread receiver([&] {
                    run_on_server_cpus();
                    Fd socket = connect_loopback(ports[index], &receiverError);
                    Fd file(::open(target(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                    if (!file.valid() && receiverError.empty())
                        receiverError = errno_text(target(i).c_str());
                    stored = socket.valid() && file.valid() &&
                             receive_and_write(socket.get(), file.get(), *buffers[index], deadline, &total,
                                               &receiverError);
                });
                Fd data = accept_one(listeners[index].get(), deadline, err);
                Fd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
                bool sent = data.valid() && file.valid() && send_file(data.get(), file.get(), *size, err);
                data.close();
                receiver.join();
                if (sent && !stored)
                    *err = receiverError;
                else if (sent && total != *size)
                    *err = "wrote " + std::to_string(total) + " bytes, not " + std::to_string(*size);
                return sent && stored && total == *size;
            };
            jobs.push_back(std::move(job));
        }
        return run_together(jobs);
    };
    int status = report_throughput(limit_name("limit-receive-write", common), common,
                                   *size * static_cast<std::uint64_t>(sessions), once);
    // The written files are only scratch.
    for (int i = 0; i < sessions; ++i)
        (void)::unlink(target(i).c_str());
    return status;
}

// ---------------------------------------------------------------- many small files and their limit

struct FilesPlan {
    std::string prefix = "small-";
    int files = 100;        // distinct files, prefix000 ... prefix099
    std::uint64_t size = 0; // bytes of each
    long long count = 2000; // transfers per run
    double seconds = 30;    // and at most this long
    std::string verifyDir;  // when given, every file is compared with the one there
};

bool read_files_plan(const Options& options, FilesPlan* plan, std::string* error)
{
    plan->prefix = options.text("prefix", plan->prefix);
    plan->files = static_cast<int>(std::clamp<long long>(options.number("files", plan->files), 1, 1000));
    plan->count = std::clamp<long long>(options.number("count", plan->count), 1, 1'000'000);
    plan->seconds = std::clamp<double>(static_cast<double>(options.number("seconds", 30)), 1, 600);
    plan->verifyDir = options.text("verify-dir");
    if (!options.has("size") || options.number("size", -1) < 0) {
        *error = "--size (the bytes of each file) is required";
        return false;
    }
    plan->size = static_cast<std::uint64_t>(options.number("size", 0));
    return true;
}

std::string small_file_name(const FilesPlan& plan, long long index)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03lld", index % plan.files);
    return plan.prefix + digits;
}

// What one run of small downloads measured, each in microseconds.
struct FilesRun {
    std::vector<double> probe; // the dialect's cheapest command, before each file
    std::vector<double> setup; // PORT/EPRT, or PASV/EPSV and the connect
    std::vector<double> file;  // the set-up and the RETR up to its 226
    std::optional<double> serverCpuMs; // over the whole loop, when the server's process is known
};

// One session that downloads plan.count files one after another. Before each
// file the dialect's cheapest command (NOOP, or PWD in the classic dialect)
// makes one command round trip to set the data set-up against.
bool download_small_files(const Account& account, const FilesPlan& plan, const PageBuffer& buffer, int serverPid,
                          FilesRun* run, std::string* error)
{
    FtpSession session;
    if (!session.login(account, Deadline::in(30), error))
        return false;
    const std::string probe = std::string(session.texts().probeCommand);
    std::string probeReply;
    if (!session.send_line(probe, error) || !session.read_reply(Deadline::in(10), &probeReply, error))
        return false;
    Deadline runDeadline = Deadline::in(plan.seconds);
    CpuWatch cpu(serverPid);
    cpu.start();
    for (long long i = 0; i < plan.count && !runDeadline.passed(); ++i) {
        const std::string name = small_file_name(plan, i);
        Fd verifyFd;
        if (!plan.verifyDir.empty()) {
            verifyFd = Fd(::open((plan.verifyDir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
            if (!verifyFd.valid()) {
                *error = errno_text((plan.verifyDir + "/" + name).c_str());
                return false;
            }
        }
        Deadline deadline = Deadline::in(10);
        std::string reply;
        Clock::time_point t0 = Clock::now();
        if (!session.send_line(probe, error) || !session.read_reply(deadline, &reply, error) ||
            !FtpSession::expect(reply, probeReply, error, probe))
            return false;
        Clock::time_point t1 = Clock::now();
        if (!session.prepare_data(deadline, error))
            return false;
        Clock::time_point t2 = Clock::now();
        std::uint64_t total = 0;
        if (!session.send_line("RETR " + name, error))
            return false;
        Fd data = session.await_data(deadline, error);
        if (!data.valid() || !receive_to_end(data.get(), buffer, deadline, verifyFd.get(), &total, error))
            return false;
        data.close();
        if (!session.read_transfer_done(deadline, error))
            return false;
        Clock::time_point t3 = Clock::now();
        if (total != plan.size) {
            *error = name + ": received " + std::to_string(total) + " bytes, not " + std::to_string(plan.size);
            return false;
        }
        auto micros = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double, std::micro>(to - from).count();
        };
        run->probe.push_back(micros(t0, t1));
        run->setup.push_back(micros(t1, t2));
        run->file.push_back(micros(t1, t3));
    }
    run->serverCpuMs = cpu.elapsed_ms();
    return session.quit(Deadline::in(10), error);
}

// Runs download_small_files common.runs times (after the warm-up runs) and
// prints per run and as medians: files per second (the files over the sum of
// their times), and the medians of the set-up, of the probe round trip and of
// one file.
int report_small_files(const std::string& name, const Common& common, const FilesPlan& plan)
{
    PageBuffer buffer(common.receiveBlock, common.bufferOffset);
    struct Figures {
        std::vector<double> rates, setups, probes, files, cpus;
    };
    std::vector<Figures> figures(common.targets.size());
    for (int run = 1 - common.warmUpRuns; run <= common.runs; ++run) {
        for (std::size_t i : turn_order(common, run)) {
            const Target& target = common.targets[i];
            const std::string shown = label(name, common) + shown_tag(target);
            FilesRun result;
            std::string error;
            const std::string which = run < 1 ? "warm-up" : "run " + std::to_string(run);
            if (!download_small_files(target.account, plan, buffer, target.serverPid, &result, &error))
                return fail(name + shown_tag(target), which + ": " + error);
            if (result.file.empty())
                return fail(name + shown_tag(target), which + ": no file finished in time");
            double seconds = 0;
            for (double micros : result.file)
                seconds += micros / 1e6;
            const double rate = static_cast<double>(result.file.size()) / seconds;
            const double setup = median(result.setup), probe = median(result.probe), file = median(result.file);
            std::printf("%s: %s: %.0f files per second (%zu files of %" PRIu64
                        " bytes); medians: set-up %.1f us, one file %.1f us, probe round trip %.1f us\n",
                        shown.c_str(), which.c_str(), rate, result.file.size(), plan.size, setup, file, probe);
            std::optional<double> cpuPerFile;
            if (result.serverCpuMs) {
                cpuPerFile = *result.serverCpuMs * 1000 / static_cast<double>(result.file.size());
                std::printf("%s: %s: server CPU %.1f us per file (with its probe)\n", shown.c_str(), which.c_str(),
                            *cpuPerFile);
            }
            std::fflush(stdout);
            if (run < 1)
                continue;
            Figures& f = figures[i];
            if (cpuPerFile)
                f.cpus.push_back(*cpuPerFile);
            f.rates.push_back(rate);
            f.setups.push_back(setup);
            f.probes.push_back(probe);
            f.files.push_back(file);
        }
    }
    for (std::size_t i = 0; i < common.targets.size(); ++i) {
        const Figures& f = figures[i];
        gResultTag = common.targets[i].tag;
        print_result(label(name, common), median(f.rates), "files/s");
        print_range(label(name, common), f.rates);
        print_result(label(name, common) + ".setup", median(f.setups), "us");
        print_range(label(name, common) + ".setup", f.setups);
        print_result(label(name, common) + ".probe", median(f.probes), "us");
        print_result(label(name, common) + ".file", median(f.files), "us");
        if (!f.cpus.empty())
            print_result(label(name, common) + ".cpu", median(f.cpus), "us");
    }
    gResultTag.clear();
    return 0;
}

int bench_retr_files(const Options& options)
{
    Common common;
    FilesPlan plan;
    std::string error;
    if (!read_common(options, &common, &error) || !data_mode_usable(common, &error) ||
        !read_files_plan(options, &plan, &error))
        return fail("retr-files", error);
    if (common.sessions != 1)
        return fail("retr-files", "one session only");
    return report_small_files("retr-files", common, plan);
}

// The plain line server of limit-retr-files: one client at a time, bare
// codes for replies, USER, PASS, TYPE, NOOP and PWD answered at once, PORT
// and PASV for the data connection, RETR as open, sendfile, close, 226.
void serve_plain_session(Fd client, const std::string& root)
{
    LineConnection conn(std::move(client));
    std::string ignored;
    if (!send_all(conn.fd(), "220\r\n", &ignored))
        return;
    std::uint16_t activePort = 0;
    Fd passiveListener;
    // Bounded: the client quits, closes or stops sending for 10 s, and a
    // session answers at most ten million commands.
    for (int commands = 0; commands < 10'000'000; ++commands) {
        std::string line;
        if (!conn.read_until(LINE_END, Deadline::in(10), &line, &ignored))
            return;
        line.resize(line.size() - LINE_END.size());
        const std::string word = line.substr(0, line.find(' '));
        const std::string argument = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        std::string_view reply = "200\r\n";
        std::string formatted;
        if (word == "USER") {
            reply = "331\r\n";
        } else if (word == "PASS") {
            reply = "230\r\n";
        } else if (word == "PWD") {
            reply = "257 \"/\"\r\n";
        } else if (word == "PORT") {
            unsigned n[6] = {};
            if (std::sscanf(argument.c_str(), "%u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
                reply = "501\r\n";
            activePort = static_cast<std::uint16_t>(n[4] << 8 | n[5]);
            passiveListener.close();
        } else if (word == "PASV") {
            std::uint16_t port = 0;
            passiveListener = listen_loopback(&port, &ignored);
            char text[80];
            std::snprintf(text, sizeof text, "227 Entering Passive Mode (127,0,0,1,%u,%u).\r\n", port >> 8,
                          port & 0xffu);
            formatted = text;
            reply = formatted;
        } else if (word == "RETR") {
            Fd file(::open((root + "/" + argument).c_str(), O_RDONLY | O_CLOEXEC));
            struct stat info {};
            if (!file.valid() || ::fstat(file.get(), &info) != 0) {
                reply = "550\r\n";
            } else if (!send_all(conn.fd(), "150\r\n", &ignored)) {
                return;
            } else {
                Deadline deadline = Deadline::in(10);
                Fd data = passiveListener.valid() ? accept_one(passiveListener.get(), deadline, &ignored)
                                                  : connect_loopback(activePort, &ignored);
                passiveListener.close();
                const bool sent =
                    data.valid() && send_file(data.get(), file.get(), static_cast<std::uint64_t>(info.st_size), &ignored);
                data.close();
                reply = sent ? "226\r\n" : "426\r\n";
            }
        } else if (word == "QUIT") {
            (void)send_all(conn.fd(), "221\r\n", &ignored);
            return;
        } else if (word != "TYPE" && word != "NOOP") {
            reply = "500\r\n";
        }
        if (!send_all(conn.fd(), reply, &ignored))
            return;
    }
}

// The limit of many small downloads: the same client against the plain line
// server, on the server's processors.
int bench_limit_retr_files(const Options& options)
{
    Common common;
    FilesPlan plan;
    std::string error;
    if (!read_common(options, &common, &error) || !read_files_plan(options, &plan, &error))
        return fail("limit-retr-files", error);
    const std::string root = options.text("root");
    if (root.empty())
        return fail("limit-retr-files", "--root (the folder of the files) is required");
    if (common.account.dataMode != DataMode::Port && common.account.dataMode != DataMode::Pasv)
        return fail("limit-retr-files", "the plain server knows PORT and PASV");
    std::uint16_t port = 0;
    Fd listener = listen_loopback(&port, &error);
    if (!listener.valid())
        return fail("limit-retr-files", error);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        run_on_server_cpus();
        // Bounded: it ends when the measurement is over.
        while (!stop.load()) {
            std::string ignored;
            Fd client = accept_one(listener.get(), Deadline::in(1), &ignored);
            if (client.valid()) {
                set_no_delay(client.get());
                serve_plain_session(std::move(client), root);
            }
        }
    });
    common.account.port = port;
    common.account.dialect = Dialect::Plain;
    Target plain;
    plain.account = common.account;
    common.targets = {plain};
    const std::string name = common.account.dataMode == DataMode::Pasv ? "limit-retr-files-pasv" : "limit-retr-files";
    int status = report_small_files(name, common, plan);
    stop = true;
    server.join();
    return status;
}

// ---------------------------------------------------------------- round trips

struct RoundTrips {
    std::vector<double> micros;
    long long done = 0; // the warm-up ones too
};

// One run of a round-trip measurement: every session's round trips, and the
// server's CPU time over them when its process is known.
struct RoundTripRun {
    std::vector<double> micros;
    long long done = 0;
    std::optional<double> serverCpuMs;
};

// Round trips of line over conn until count are done or the deadline passes;
// the first warmUp are not kept.
bool round_trips(LineConnection& conn, const std::string& line, std::string_view terminator,
                 const std::string& wanted, long long count, long long warmUp, const Deadline& deadline,
                 RoundTrips* result, std::string* error)
{
    std::string reply;
    for (long long i = 0; i < warmUp + count && !deadline.passed(); ++i) {
        Clock::time_point start = Clock::now();
        // The loop's deadline only stops new round trips; each reply has a
        // limit of its own.
        if (!send_all(conn.fd(), line, error) || !conn.read_until(terminator, Deadline::in(10), &reply, error))
            return false;
        Clock::time_point end = Clock::now();
        if (!wanted.empty() && reply != wanted) {
            *error = "the reply was \"" + printable(reply) + "\", not \"" +
                     printable(wanted) + "\"";
            return false;
        }
        ++result->done;
        if (i >= warmUp)
            result->micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    return true;
}

int report_round_trips(const std::string& name, const Common& common,
                       const std::function<bool(int run, RoundTripRun* result, std::string* error)>& once)
{
    std::vector<double> medians, p99s, cpus;
    for (int run = 1; run <= common.runs; ++run) {
        RoundTripRun result;
        std::string error;
        if (!once(run, &result, &error))
            return fail(name, "run " + std::to_string(run) + ": " + error);
        std::vector<double>& micros = result.micros;
        if (micros.empty())
            return fail(name, "run " + std::to_string(run) + ": no round trip finished in time");
        std::sort(micros.begin(), micros.end());
        double mid = percentile(micros, 0.5);
        double p99 = percentile(micros, 0.99);
        std::printf("%s: run %d: median %.1f us, p99 %.1f us over %zu round trips", label(name, common).c_str(), run,
                    mid, p99, micros.size());
        if (result.serverCpuMs && result.done > 0) {
            cpus.push_back(*result.serverCpuMs * 1000 / static_cast<double>(result.done));
            std::printf("; server CPU %.1f us per round trip", cpus.back());
        }
        std::printf("\n");
        std::fflush(stdout);
        medians.push_back(mid);
        p99s.push_back(p99);
    }
    print_result(label(name, common) + ".median", median(medians), "us");
    print_range(label(name, common) + ".median", medians);
    print_result(label(name, common) + ".p99", median(p99s), "us");
    print_range(label(name, common) + ".p99", p99s);
    if (!cpus.empty())
        print_result(label(name, common) + ".cpu", median(cpus), "us");
    return 0;
}

struct RoundTripPlan {
    long long count = 20000;
    long long warmUp = 500;
    double seconds = 10;
};

RoundTripPlan read_round_trip_plan(const Options& options)
{
    RoundTripPlan plan;
    plan.count = std::clamp<long long>(options.number("count", plan.count), 1, 10'000'000);
    plan.warmUp = std::clamp<long long>(options.number("warm-up", plan.warmUp), 0, 1'000'000);
    plan.seconds = std::clamp<double>(static_cast<double>(options.number("seconds", 10)), 1, 600);
    return plan;
}

// Runs one round-trip loop per session at once and pools their samples;
// with serverPid, the server's CPU time over the loops too. finish (when
// given) runs for each session after the loops, untimed.
bool pooled_round_trips(int sessions, const std::function<bool(int, RoundTrips*, std::string*)>& prepare,
                        const std::function<bool(int, RoundTrips*, std::string*)>& work,
                        const std::function<bool(int, std::string*)>& finish, int serverPid, RoundTripRun* run,
                        std::string* error)
{
    std::vector<RoundTrips> results(static_cast<std::size_t>(sessions));
    std::vector<Job> jobs;
    for (int i = 0; i < sessions; ++i) {
        RoundTrips* result = &results[static_cast<std::size_t>(i)];
        Job job;
        job.prepare = [&, i, result](std::string* err) { return prepare(i, result, err); };
        job.work = [&, i, result](std::string* err) { return work(i, result, err); };
        if (finish)
            job.finish = [&, i](std::string* err) { return finish(i, err); };
        jobs.push_back(std::move(job));
    }
    CpuWatch cpu(serverPid);
    Timing timing = run_together(jobs, [&] { cpu.start(); }, [&] { run->serverCpuMs = cpu.elapsed_ms(); });
    if (!timing.ok) {
        *error = timing.error;
        return false;
    }
    for (const RoundTrips& result : results) {
        run->micros.insert(run->micros.end(), result.micros.begin(), result.micros.end());
        run->done += result.done;
    }
    return true;
}

// Round trips of one session per target, taken in turns of a block each, so
// that all of them meet the machine in the same state: on a shared machine
// the cost of a wake-up changes from one second to the next, and two
// measurements made one after the other can differ by a factor of two
// without any difference in what they measure. The figures of each target,
// as medians of the runs: the median and 99th percentile of its round trips,
// the server's CPU time per round trip, and (for the second and third) the
// median over the turns of its block median over the first target's in the
// same turn.
int round_trips_in_turns(const Common& common, const RoundTripPlan& plan, long long turn)
{
    const std::string name = "rtt";
    const std::size_t count = common.targets.size();
    struct Figures {
        std::vector<double> medians, p99s, cpus, ratios;
    };
    std::vector<Figures> figures(count);
    for (int run = 1; run <= common.runs; ++run) {
        const std::string which = "run " + std::to_string(run);
        std::vector<FtpSession> sessions(count);
        std::vector<std::string> lines(count), replies(count);
        std::string error;
        for (std::size_t i = 0; i < count; ++i) {
            const Target& target = common.targets[i];
            Deadline deadline = Deadline::in(30);
            lines[i] = target.command + std::string(LINE_END);
            // One exchange outside the timing shows what the command answers.
            if (!sessions[i].login(target.account, deadline, &error) ||
                !sessions[i].send_line(target.command, &error) ||
                !sessions[i].read_reply(deadline, &replies[i], &error))
                return fail(name + shown_tag(target), which + ": " + error);
            RoundTrips warm;
            if (!round_trips(sessions[i].control(), lines[i], sessions[i].texts().end, replies[i], plan.warmUp, 0,
                             Deadline::in(plan.seconds), &warm, &error))
                return fail(name + shown_tag(target), which + ": " + error);
        }
        std::vector<std::vector<double>> all(count), ratios(count);
        std::vector<double> cpuMs(count, 0);
        std::vector<char> cpuKnown(count, 1);
        Deadline runDeadline = Deadline::in(plan.seconds * static_cast<double>(count));
        // Bounded by the count of round trips and by the run's deadline; a
        // turn cut short by the deadline is not counted.
        for (long long done = 0; done < plan.count && !runDeadline.passed(); done += turn) {
            std::vector<RoundTrips> blocks(count);
            for (std::size_t i = 0; i < count; ++i) {
                CpuWatch cpu(common.targets[i].serverPid);
                cpu.start();
                if (!round_trips(sessions[i].control(), lines[i], sessions[i].texts().end, replies[i], turn, 0,
                                 runDeadline, &blocks[i], &error))
                    return fail(name + shown_tag(common.targets[i]), which + ": " + error);
                std::optional<double> spent = cpu.elapsed_ms();
                cpuKnown[i] = cpuKnown[i] != 0 && spent.has_value();
                cpuMs[i] += spent.value_or(0);
            }
            if (blocks.back().micros.size() < static_cast<std::size_t>(turn))
                break;
            for (std::size_t i = 0; i < count; ++i) {
                all[i].insert(all[i].end(), blocks[i].micros.begin(), blocks[i].micros.end());
                if (i > 0)
                    ratios[i].push_back(median(blocks[i].micros) / median(blocks[0].micros));
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!sessions[i].quit(Deadline::in(10), &error))
                return fail(name + shown_tag(common.targets[i]), which + ": " + error);
        }
        if (all[0].empty())
            return fail(name, which + ": no turn finished in time");
        for (std::size_t i = 0; i < count; ++i) {
            const Target& target = common.targets[i];
            Figures& f = figures[i];
            std::sort(all[i].begin(), all[i].end());
            f.medians.push_back(percentile(all[i], 0.5));
            f.p99s.push_back(percentile(all[i], 0.99));
            std::printf("%s%s: %s: %s: median %.1f us, p99 %.1f us over %zu round trips in turns of %lld",
                        label(name, common).c_str(), shown_tag(target).c_str(), which.c_str(), target.command.c_str(),
                        f.medians.back(), f.p99s.back(), all[i].size(), turn);
            if (cpuKnown[i] != 0 && target.serverPid > 0) {
                f.cpus.push_back(cpuMs[i] * 1000 / static_cast<double>(all[i].size()));
                std::printf("; server CPU %.1f us per round trip", f.cpus.back());
            }
            if (i > 0) {
                f.ratios.push_back(median(ratios[i]));
                std::printf("; over the first, turn by turn: %.3f", f.ratios.back());
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Figures& f = figures[i];
        gResultTag = common.targets[i].tag;
        print_result(label(name, common) + ".median", median(f.medians), "us");
        print_range(label(name, common) + ".median", f.medians);
        print_result(label(name, common) + ".p99", median(f.p99s), "us");
        if (!f.cpus.empty())
            print_result(label(name, common) + ".cpu", median(f.cpus), "us");
        if (!f.ratios.empty()) {
            print_result(label(name, common) + ".turn-ratio", median(f.ratios), "x");
            print_range(label(name, common) + ".turn-ratio", f.ratios);
        }
    }
    gResultTag.clear();
    return 0;
}

// Round trips of one command after login (PWD unless --command names
// another; the figures are named after the command: pwd-rtt, noop-rtt ...).
// With two or three servers (--port2, --port3), round_trips_in_turns.
int bench_pwd_rtt(const Options& options)
{
    Common common;
    std::string error;
    const std::string command = options.text("command", "PWD");
    std::string name;
    for (char c : command)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name += "-rtt";
    if (!read_common(options, &common, &error))
        return fail(name, error);
    const RoundTripPlan plan = read_round_trip_plan(options);
    if (common.targets.size() > 1) {
        if (common.sessions != 1)
            return fail("rtt", "round trips in turns take one session per server");
        return round_trips_in_turns(common, plan, std::clamp<long long>(options.number("turn", 200), 1, 100'000));
    }
    const std::string_view end = texts_of(common.account.dialect).end;
    // The reply every round trip must bring; taken from the first one when not given.
    const std::string given = options.text("reply");
    std::string wanted;
    if (!given.empty())
        wanted = given + std::string(end);

    auto once = [&](int, RoundTripRun* run, std::string* err) {
        std::vector<FtpSession> ftp(static_cast<std::size_t>(common.sessions));
        std::vector<std::string> expected(static_cast<std::size_t>(common.sessions), wanted);
        auto prepare = [&](int i, RoundTrips*, std::string* e) {
            FtpSession& session = ftp[static_cast<std::size_t>(i)];
            Deadline deadline = Deadline::in(30);
            std::string& want = expected[static_cast<std::size_t>(i)];
            if (!session.login(common.account, deadline, e))
                return false;
            if (want.empty()) {
                // One exchange outside the timing shows what the command answers.
                if (!session.send_line(command, e) || !session.read_reply(deadline, &want, e))
                    return false;
            }
            return true;
        };
        auto work = [&](int i, RoundTrips* result, std::string* e) {
            FtpSession& session = ftp[static_cast<std::size_t>(i)];
            return round_trips(session.control(), command + std::string(LINE_END), end,
                               expected[static_cast<std::size_t>(i)], plan.count, plan.warmUp,
                               Deadline::in(plan.seconds), result, e);
        };
        auto finish = [&](int i, std::string* e) { return ftp[static_cast<std::size_t>(i)].quit(Deadline::in(10), e); };
        bool ok = pooled_round_trips(common.sessions, prepare, work, finish, common.targets[0].serverPid, run, err);
        if (ok)
            std::printf("%s: %s answers \"%s\"\n", label(name, common).c_str(), command.c_str(),
                        printable(expected[0]).c_str());
        return ok;
    };
    return report_round_trips(name, common, once);
}

// The round-trip limit: a thread per connection that echoes what it receives.
int bench_limit_echo(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("limit-echo", error);
    const RoundTripPlan plan = read_round_trip_plan(options);
    const std::string line = "PWD" + std::string(LINE_END);

    auto once = [&](int, RoundTripRun* run, std::string* err) {
        const auto sessions = static_cast<std::size_t>(common.sessions);
        std::vector<LineConnection> clients(sessions);
        std::vector<std::thread> echoes;
        std::vector<Fd> served(sessions);
        auto prepare = [&](int i, RoundTrips*, std::string* e) {
            auto index = static_cast<std::size_t>(i);
            std::uint16_t port = 0;
            Fd listener = listen_loopback(&port, e);
            if (!listener.valid())
                return false;
            Fd client = connect_loopback(port, e);
            if (!client.valid())
                return false;
            set_no_delay(client.get());
            served[index] = accept_one(listener.get(), Deadline::in(10), e);
            if (!served[index].valid())
                return false;
            set_no_delay(served[index].get());
            clients[index] = LineConnection(std::move(client));
            return true;
        };
        auto work = [&](int i, RoundTrips* result, std::string* e) {
            auto index = static_cast<std::size_t>(i);
            // The echo ends when the client closes (or after its stall limit).
            std::thread echo([fd = served[index].get()] {
                run_on_server_cpus();
                char buffer[4096];
                for (;;) {
                    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got <= 0)
                        return;
                    std::string ignored;
                    if (!send_all(fd, std::string_view(buffer, static_cast<std::size_t>(got)), &ignored))
                        return;
                }
            });
            bool ok = round_trips(clients[index], line, LINE_END, line, plan.count, plan.warmUp,
                                  Deadline::in(plan.seconds), result, e);
            clients[index].close();
            echo.join();
            return ok;
        };
        return pooled_round_trips(common.sessions, prepare, work, {}, 0, run, err);
    };
    return report_round_trips("limit-echo", common, once);
}

// ---------------------------------------------------------------- connect + USER + QUIT

struct RatePlan {
    long long count = 10000;
    double seconds = 10;
};

RatePlan read_rate_plan(const Options& options)
{
    RatePlan plan;
    plan.count = std::clamp<long long>(options.number("count", plan.count), 1, 1'000'000);
    plan.seconds = std::clamp<double>(static_cast<double>(options.number("seconds", 10)), 1, 600);
    return plan;
}

// One login conversation: connect, banner, USER, QUIT, the server's close.
bool login_conversation(const Account& account, std::string* error)
{
    Deadline deadline = Deadline::in(10);
    FtpSession session;
    return session.open(account.port, account.dialect, deadline, error) &&
           session.command("USER " + account.user, session.texts().passwordExpected, deadline, error) &&
           session.quit(deadline, error);
}

int report_rate(const std::string& name, const Common& common, const RatePlan& plan, std::uint16_t port)
{
    Account account = common.account;
    account.port = port;
    std::vector<double> rates;
    for (int run = 1; run <= common.runs; ++run) {
        Clock::time_point start = Clock::now();
        Deadline deadline = Deadline::in(plan.seconds);
        long long done = 0;
        std::string error;
        while (done < plan.count && !deadline.passed()) {
            if (!login_conversation(account, &error))
                return fail(name, "run " + std::to_string(run) + ", conversation " + std::to_string(done + 1) + ": " +
                                      error);
            ++done;
        }
        double seconds = Seconds(Clock::now() - start).count();
        double rate = static_cast<double>(done) / seconds;
        std::printf("%s: run %d: %.0f per second (%lld in %.3f s)\n", name.c_str(), run, rate, done, seconds);
        std::fflush(stdout);
        rates.push_back(rate);
    }
    print_result(name, median(rates), "per-s");
    print_range(name, rates);
    return 0;
}

int bench_connect_rate(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("connect-rate", error);
    return report_rate("connect-rate", common, read_rate_plan(options), common.account.port);
}

// The limit of a login conversation: one thread that accepts, greets, answers
// USER and QUIT with the server's texts and closes, one client after another.
int bench_limit_connect(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("limit-connect", error);
    std::uint16_t port = 0;
    Fd listener = listen_loopback(&port, &error);
    if (!listener.valid())
        return fail("limit-connect", error);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        run_on_server_cpus();
        // Bounded: it ends when the measurement is over (the listener is shut down).
        while (!stop.load()) {
            std::string ignored;
            Fd client = accept_one(listener.get(), Deadline::in(1), &ignored);
            if (!client.valid())
                continue;
            LineConnection conn(std::move(client));
            Deadline deadline = Deadline::in(10);
            std::string line;
            if (!send_all(conn.fd(), REPLY_BANNER, &ignored) ||
                !conn.read_until(LINE_END, deadline, &line, &ignored) ||
                !send_all(conn.fd(), REPLY_PASSWORD_EXPECTED, &ignored) ||
                !conn.read_until(LINE_END, deadline, &line, &ignored))
                continue;
            (void)send_all(conn.fd(), REPLY_GOOD_BYE, &ignored);
        }
    });
    common.account.user = "bob";
    common.account.dialect = Dialect::Classic;
    int status = report_rate("limit-connect", common, read_rate_plan(options), port);
    stop = true;
    server.join();
    return status;
}

// ---------------------------------------------------------------- idle session

int bench_idle_cpu(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("idle-cpu", error);
    if (common.serverPid <= 0)
        return fail("idle-cpu", "--server-pid is required");
    const double seconds = std::clamp<double>(static_cast<double>(options.number("seconds", 5)), 1, 600);
    FtpSession session;
    Deadline deadline = Deadline::in(30);
    if (!session.login(common.account, deadline, &error))
        return fail("idle-cpu", error);
    // Let the login's own work settle before the idle interval starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::optional<std::uint64_t> before = process_cpu_ns(common.serverPid);
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(Seconds(seconds));
    std::optional<std::uint64_t> after = process_cpu_ns(common.serverPid);
    double wall = Seconds(Clock::now() - start).count();
    if (!before || !after)
        return fail("idle-cpu", "cannot read the server's CPU time");
    double busy = static_cast<double>(*after - *before) / 1e9;
    std::printf("idle-cpu: %.6f s of CPU in %.3f s with one idle logged-in session (server CPU time %" PRIu64
                " ns before, %" PRIu64 " ns after)\n",
                busy, wall, *before, *after);
    if (!session.quit(Deadline::in(10), &error))
        return fail("idle-cpu", error);
    print_result("idle-cpu", 100.0 * busy / wall, "%");
    return 0;
}

// ---------------------------------------------------------------- soak

// The soak's phases (bench/soak.sh): many short sessions, abrupt ends, five
// full-rate transfers beside refused clients, and silent clients that only
// the server's timeouts release. Each checks what the server answers and
// fails at the first wrong answer; every loop is bounded by a count and a
// deadline.

struct SoakPlan {
    long long count = 0;
    double seconds = 0;
};

SoakPlan read_soak_plan(const Options& options, long long count, double seconds)
{
    SoakPlan plan;
    plan.count = std::clamp<long long>(options.number("count", count), 1, 1'000'000);
    plan.seconds = std::clamp<double>(static_cast<double>(options.number("seconds", static_cast<long long>(seconds))),
                                      1, 3600);
    return plan;
}

bool is_refusal(const std::string& error)
{
    return error.find(printable(REPLY_TOO_MANY_USERS)) != std::string::npos;
}

// Opens a session, waiting while every slot is still held by sessions that
// are ending (the server answers 410 then); *busy counts those answers.
bool open_when_free(FtpSession& session, std::uint16_t port, const Deadline& deadline, long long* busy,
                    std::string* error)
{
    for (;;) {
        session = FtpSession();
        if (session.open(port, Dialect::Classic, deadline, error))
            return true;
        if (!is_refusal(*error) || deadline.passed())
            return false;
        ++*busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool login_when_free(FtpSession& session, const Account& account, const Deadline& deadline, long long* busy,
                     std::string* error)
{
    return open_when_free(session, account.port, deadline, busy, error) &&
           session.command("USER " + account.user, REPLY_PASSWORD_EXPECTED, deadline, error) &&
           session.command("PASS " + account.password, REPLY_LOGGED_IN, deadline, error);
}

// A client beyond the five: the server answers 410 and closes.
bool refused(std::uint16_t port, const Deadline& deadline, std::string* error)
{
    std::lock_guard oneAtATime(gConnectMutex);
    Fd fd = connect_loopback(port, error);
    if (!fd.valid())
        return false;
    LineConnection conn(std::move(fd));
    std::string reply;
    return conn.read_until(REPLY_END, deadline, &reply, error) &&
           FtpSession::expect(reply, REPLY_TOO_MANY_USERS, error) && conn.read_close(deadline, error);
}

// Reads whatever the server still sends until it closes (or resets) the
// connection; false when it is still open at the deadline.
bool await_close(int fd, const Deadline& deadline, std::string* seen, std::string* error)
{
    char chunk[4096];
    for (;;) {
        if (wait_readable({fd}, deadline) != 0) {
            *error = "the server did not close the connection in time (it sent \"" +
                     printable(*seen) + "\")";
            return false;
        }
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
        if (got < 0) {
            *error = errno_text("receive");
            return false;
        }
        if (seen->size() < 4096)
            seen->append(chunk, static_cast<std::size_t>(got));
    }
}

// Connect, banner, QUIT, 221, the server's close: count times.
int soak_connect(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("soak-connect", error);
    const SoakPlan plan = read_soak_plan(options, 10000, 300);
    const Clock::time_point start = Clock::now();
    const Deadline deadline = Deadline::in(plan.seconds);
    long long done = 0;
    long long busy = 0;
    for (; done < plan.count && !deadline.passed(); ++done) {
        FtpSession session;
        const Deadline each = Deadline::in(10);
        if (!open_when_free(session, common.account.port, each, &busy, &error) || !session.quit(each, &error))
            return fail("soak-connect", "cycle " + std::to_string(done + 1) + ": " + error);
    }
    const double seconds = Seconds(Clock::now() - start).count();
    std::printf("soak-connect: %lld connect + QUIT cycles in %.1f s (%.0f per second), every one answered; "
                "%lld 410 answers while sessions were ending\n",
                done, seconds, static_cast<double>(done) / seconds, busy);
    if (done < plan.count)
        return fail("soak-connect", "only " + std::to_string(done) + " cycles in the time allowed");
    return 0;
}

// Abrupt ends, in turn: a reset before the banner is read, a reset right
// after a command is sent, a reset in the middle of a RETR (data and control
// connection), a reset in the middle of a STOR.
int soak_abort(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("soak-abort", error);
    const SoakPlan plan = read_soak_plan(options, 1000, 600);
    const std::string name = options.text("name");
    if (name.empty())
        return fail("soak-abort", "--name (a file of at least a few MiB in the root) is required");
    constexpr int KINDS = 4;
    const char* const kindNames[KINDS] = {"before the banner", "after a command", "in a RETR", "in a STOR"};
    long long kinds[KINDS] = {};
    long long busy = 0;
    const std::string upload(256 * 1024, 'u');
    char buffer[65536];
    const Clock::time_point start = Clock::now();
    const Deadline deadline = Deadline::in(plan.seconds);
    long long done = 0;
    for (; done < plan.count && !deadline.passed(); ++done) {
        const int kind = static_cast<int>(done % KINDS);
        const Deadline each = Deadline::in(30);
        FtpSession session;
        bool ok = true;
        if (kind == 0) {
            Fd fd = connect_loopback(common.account.port, &error);
            ok = fd.valid();
            reset_close(fd);
        } else if (kind == 1) {
            ok = open_when_free(session, common.account.port, each, &busy, &error) &&
                 session.send_line("USER " + common.account.user, &error);
            session.reset();
        } else {
            ok = login_when_free(session, common.account, each, &busy, &error) &&
                 session.prepare_data(each, &error);
            Fd data;
            if (ok && kind == 2) {
                ok = session.send_line("RETR " + name, &error);
                if (ok)
                    data = session.await_data(each, &error);
                ok = ok && data.valid();
                // Some of the file, then the reset.
                ssize_t got = ok ? ::recv(data.get(), buffer, sizeof buffer, 0) : 0;
                if (ok && got <= 0) {
                    error = "no bytes of the file arrived";
                    ok = false;
                }
            } else if (ok) {
                ok = session.send_line("STOR abort-" + std::to_string(done) + ".bin", &error);
                if (ok)
                    data = session.await_data(each, &error);
                ok = ok && data.valid() && send_all(data.get(), upload, &error);
            }
            reset_close(data);
            session.reset();
        }
        if (!ok)
            return fail("soak-abort", "close " + std::to_string(done + 1) + " (" + kindNames[kind] + "): " + error);
        ++kinds[kind];
    }
    const double seconds = Seconds(Clock::now() - start).count();
    std::printf("soak-abort: %lld abrupt closes in %.1f s:", done, seconds);
    for (int kind = 0; kind < KINDS; ++kind)
        std::printf(" %lld %s%s", kinds[kind], kindNames[kind], kind + 1 < KINDS ? "," : ";");
    std::printf(" %lld 410 answers while sessions were ending\n", busy);
    if (done < plan.count)
        return fail("soak-abort", "only " + std::to_string(done) + " closes in the time allowed");
    return 0;
}

// Five sessions download the file at once, --rounds times; while they run, a
// sixth client connects again and again and must be refused with 410 each
// time. The refusals stop when the first download ends, and the five quit
// only after that, so that every slot is held all the while.
int soak_full(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("soak-full", error);
    const std::string name = options.text("name");
    const auto size = static_cast<std::uint64_t>(options.number("size", 0));
    const int rounds = static_cast<int>(std::clamp<long long>(options.number("rounds", 3), 1, 100));
    if (name.empty() || size == 0)
        return fail("soak-full", "--name and --size are required");
    for (int round = 1; round <= rounds; ++round) {
        std::vector<FtpSession> ftp(MAX_PARALLEL);
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        std::vector<std::uint64_t> received(MAX_PARALLEL, 0);
        std::vector<Job> jobs;
        std::atomic<bool> transfersOver{false};
        RetrPlan plan{&common, &common.account, &name, size};
        plan.afterReceive = [&transfersOver] { transfersOver = true; };
        plan.quitAfter = false;
        for (std::size_t i = 0; i < MAX_PARALLEL; ++i) {
            buffers.push_back(std::make_unique<PageBuffer>(common.receiveBlock));
            jobs.push_back(retr_job(plan, &ftp[i], buffers.back().get(), &received[i]));
        }
        long long refusals = 0;
        std::string refusalError;
        std::thread sixth;
        Timing timing = run_together(
            jobs,
            [&] {
                sixth = std::thread([&] {
                    // Bounded by the transfers' end and by a count.
                    for (int i = 0; i < 100000 && !transfersOver.load(); ++i) {
                        if (!refused(common.account.port, Deadline::in(10), &refusalError))
                            return;
                        ++refusals;
                    }
                });
            },
            [&] {
                transfersOver = true;
                sixth.join();
            });
        if (!timing.ok)
            return fail("soak-full", "round " + std::to_string(round) + ": " + timing.error);
        if (!refusalError.empty())
            return fail("soak-full", "round " + std::to_string(round) + ", a sixth client: " + refusalError);
        if (refusals == 0)
            return fail("soak-full", "round " + std::to_string(round) + ": no sixth client got through in time");
        for (FtpSession& session : ftp) {
            if (!session.quit(Deadline::in(10), &error))
                return fail("soak-full", "round " + std::to_string(round) + ": " + error);
        }
        std::printf("soak-full: round %d: five RETRs of %" PRIu64 " bytes at once in %.3f s (%.0f MB/s in all), "
                    "a sixth client refused with 410 %lld times meanwhile\n",
                    round, size, timing.seconds, static_cast<double>(size) * MAX_PARALLEL / MB / timing.seconds,
                    refusals);
        std::fflush(stdout);
    }
    return 0;
}

// Five clients take every slot and then stay silent; a sixth is refused.
// The server's timeouts must end all five: --mode login (connected, never
// logged in: login_timeout), idle (logged in: idle_timeout), data (a RETR
// whose data connection is accepted and never read: data_timeout ends the
// transfer with 426, then idle_timeout the session). Each must be closed by
// the server within its timeouts, counted from its own last exchange, plus a
// margin. --timeout is the timeout of the mode, --idle-timeout the server's
// idle_timeout (data mode).
int soak_silent(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("soak-silent", error);
    const std::string mode = options.text("mode", "login");
    const double timeout = static_cast<double>(options.number("timeout", 0));
    const double idleTimeout = static_cast<double>(options.number("idle-timeout", 0));
    const std::string name = options.text("name");
    if (mode != "login" && mode != "idle" && mode != "data")
        return fail("soak-silent", "--mode must be login, idle or data");
    if (timeout <= 0 || (mode == "data" && (name.empty() || idleTimeout <= 0)))
        return fail("soak-silent", "--timeout (the server's setting) is required, and --name and --idle-timeout "
                                   "for --mode data");
    constexpr double MARGIN = 10;
    auto after = [](Clock::time_point from, double seconds) {
        return Deadline{from + std::chrono::duration_cast<Clock::duration>(Seconds(seconds))};
    };

    std::vector<FtpSession> five(MAX_PARALLEL);
    std::vector<Fd> data(MAX_PARALLEL);
    std::vector<Clock::time_point> silentFrom(MAX_PARALLEL);
    long long busy = 0;
    for (std::size_t i = 0; i < MAX_PARALLEL; ++i) {
        Deadline deadline = Deadline::in(30);
        bool ok = mode == "login" ? open_when_free(five[i], common.account.port, deadline, &busy, &error)
                                  : login_when_free(five[i], common.account, deadline, &busy, &error);
        if (ok && mode == "data") {
            ok = five[i].prepare_data(deadline, &error) && five[i].send_line("RETR " + name, &error);
            if (ok)
                data[i] = five[i].await_data(deadline, &error);
            ok = ok && data[i].valid();
        }
        if (!ok)
            return fail("soak-silent", "client " + std::to_string(i + 1) + ": " + error);
        silentFrom[i] = Clock::now();
    }
    if (!refused(common.account.port, Deadline::in(10), &error))
        return fail("soak-silent", "a sixth client while five are silent: " + error);

    // Each client waits on a thread of its own, so that every time is taken
    // when its answer arrives.
    std::vector<double> abortedAfter(mode == "data" ? MAX_PARALLEL : 0);
    std::vector<double> closedAfter(MAX_PARALLEL);
    std::vector<std::string> errors(MAX_PARALLEL);
    std::vector<std::string> seen(MAX_PARALLEL);
    std::vector<std::thread> waits;
    for (std::size_t i = 0; i < MAX_PARALLEL; ++i) {
        waits.emplace_back([&, i] {
            Clock::time_point from = silentFrom[i];
            double closeLimit = timeout + MARGIN;
            if (mode == "data") {
                // The stalled transfer ends first, with its 426.
                std::string reply;
                if (!five[i].read_reply(after(from, timeout + MARGIN), &reply, &errors[i]) ||
                    !FtpSession::expect(reply, REPLY_TRANSFER_ABORTED, &errors[i]))
                    return;
                abortedAfter[i] = Seconds(Clock::now() - from).count();
                data[i].close();
                from = Clock::now();
                closeLimit = idleTimeout + MARGIN;
            }
            if (await_close(five[i].control().fd(), after(from, closeLimit), &seen[i], &errors[i]))
                closedAfter[i] = Seconds(Clock::now() - silentFrom[i]).count();
        });
    }
    for (std::thread& wait : waits)
        wait.join();
    for (std::size_t i = 0; i < MAX_PARALLEL; ++i) {
        if (!errors[i].empty())
            return fail("soak-silent", mode + " timeout, client " + std::to_string(i + 1) + ": " + errors[i]);
        data[i].close();
        five[i].control().close();
    }
    const std::string lastWords = seen[0];
    auto range = [](const std::vector<double>& values) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f to %.2f s", *std::min_element(values.begin(), values.end()),
                      *std::max_element(values.begin(), values.end()));
        return std::string(text);
    };
    std::printf("soak-silent: %s timeout of %.0f s: five silent clients held every slot, a sixth was refused with "
                "410; ",
                mode.c_str(), timeout);
    if (mode == "data")
        std::printf("each stalled RETR was answered \"426\" after %s of silence, ", range(abortedAfter).c_str());
    std::printf("the server closed the five after %s of silence (last words \"%s\")\n", range(closedAfter).c_str(),
                printable(lastWords).c_str());
    return 0;
}

// Waits until every slot can be had again: five clients greeted at once and a
// sixth refused, then all of them gone. At most --seconds.
int soak_slots(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("soak-slots", error);
    const Deadline deadline =
        Deadline::in(std::clamp<double>(static_cast<double>(options.number("seconds", 20)), 1, 600));
    const Clock::time_point start = Clock::now();
    int tries = 0;
    while (!deadline.passed()) {
        ++tries;
        std::vector<FtpSession> five(MAX_PARALLEL);
        bool all = true;
        for (FtpSession& session : five) {
            if (!session.open(common.account.port, Dialect::Classic, Deadline::in(10), &error)) {
                all = false;
                break;
            }
        }
        if (all) {
            if (!refused(common.account.port, Deadline::in(10), &error))
                return fail("soak-slots", "a sixth client: " + error);
            for (FtpSession& session : five) {
                if (!session.quit(Deadline::in(10), &error))
                    return fail("soak-slots", error);
            }
            std::printf("soak-slots: all five slots free (after %.2f s, %d tries); a sixth client refused\n",
                        Seconds(Clock::now() - start).count(), tries);
            return 0;
        }
        if (!is_refusal(error))
            return fail("soak-slots", error);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("soak-slots", "the slots were not all free in time: " + error);
}

// ---------------------------------------------------------------- helpers for run.sh

// Prints a port on 127.0.0.1 that was free a moment ago.
int print_free_port(const Options&)
{
    std::string error;
    return print_loopback_port(&error) ? 0 : fail("free-port", error);
}

// Waits until the server on --port greets (in --dialect), for at most --seconds.
int wait_ready(const Options& options)
{
    const auto port = static_cast<std::uint16_t>(options.number("port", 0));
    const Dialect dialect = options.text("dialect") == "standard" ? Dialect::Standard : Dialect::Classic;
    Deadline deadline = Deadline::in(std::clamp<double>(static_cast<double>(options.number("seconds", 10)), 1, 120));
    std::string error;
    while (!deadline.passed()) {
        FtpSession session;
        if (session.open(port, dialect, Deadline::in(2), &error) && session.quit(Deadline::in(2), &error))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("wait-ready", error);
}

// ---------------------------------------------------------------- entry

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: kavlune_bench COMMAND [--option value ...]\n"
                 "\n"
                 "Against a running server (--port P --user U, password from --password or\n"
                 "KAVLUNE_BENCH_PASSWORD; --server-pid PID adds the server's resident set;\n"
                 "--dialect classic|standard, default classic; --data port|eprt|pasv|epsv,\n"
                 "the data connection's set-up, default port, the classic dialect has only port;\n"
                 "--port2 ... and --port3 ... add a second and third server, each option ending in\n"
                 "2 or 3 and by default the first server's: retr, stor, retr-files and pwd-rtt\n"
                 "then give the servers their runs in turns and tag each figure :a, :b or :c):\n"
                 "  retr          --name N --size BYTES [--sessions K] [--verify FILE]\n"
                 "  parallel-retr the same as retr --sessions 5\n"
                 "  stor          --source FILE --root DIR [--name N] [--sessions K]\n"
                 "  retr-files    --size BYTES of each file [--prefix small-] [--files 100]\n"
                 "                [--count 2000 per run] [--seconds S] [--verify-dir DIR]\n"
                 "                downloads prefix000, prefix001 ... one after another\n"
                 "  pwd-rtt       [--command PWD] [--reply TEXT] [--count N] [--seconds S] [--sessions K]\n"
                 "                with --port2 (and --port3): one session per server, in turns of\n"
                 "                --turn 200 round trips; --command2, --dialect2 ... per server\n"
                 "  connect-rate  [--count N] [--seconds S]\n"
                 "  idle-cpu      --server-pid PID [--seconds S]\n"
                 "The machine's limits for the same work:\n"
                 "  limit-sendfile       --file FILE [--sessions K] [--unit BYTES per call]\n"
                 "                       [--method copy: read and send instead of sendfile]\n"
                 "  limit-receive-write  --source FILE --dir DIR [--sessions K]\n"
                 "  limit-retr-files     --root DIR and the options of retr-files; --data port|pasv\n"
                 "  limit-echo           [--count N] [--seconds S] [--sessions K]\n"
                 "  limit-connect        [--count N] [--seconds S]\n"
                 "Common: --runs R (default 5), --warm-up-runs W (default 1, transfers only),\n"
                 "        --time-limit S per transfer (default 120), --block BYTES receive unit\n"
                 "        (default %zu), --offset BYTES past a page boundary for the limits'\n"
                 "        buffers, --server-cpus LIST processors for the limits' server side\n"
                 "Soak (bench/soak.sh), each checking every answer (the classic dialect):\n"
                 "  soak-connect  [--count N] [--seconds S]   connect + QUIT cycles\n"
                 "  soak-abort    --name FILE [--count N] [--seconds S]   resets before the banner,\n"
                 "                after a command, in a RETR and in a STOR, in turn\n"
                 "  soak-full     --name N --size BYTES [--rounds R]   five RETRs at once, a sixth\n"
                 "                client refused with 410 meanwhile\n"
                 "  soak-silent   --mode login|idle|data --timeout S [--name N --idle-timeout S]\n"
                 "                five silent clients, released by the server's timeouts\n"
                 "  soak-slots    [--seconds S]   waits until all five slots are free\n"
                 "Helpers: free-port; wait-ready --port P [--dialect D] [--seconds S]\n"
                 "Exit status: 0 done, 1 failed, 2 wrong options, 3 the server does not have\n"
                 "EPRT, PASV or EPSV (it answered 500 or 502)\n",
                 DEFAULT_RECEIVE_BLOCK);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (std::optional<int> status = start_command(argc, argv, "kavlune_bench", print_usage, &options))
        return *status;
    const std::string command = argv[1];
    if (options.has("server-cpus")) {
        if (!parse_cpu_list(options.text("server-cpus"), &gServerCpus)) {
            std::fprintf(stderr, "kavlune_bench: --server-cpus wants a list such as 0-6\n");
            return 2;
        }
        gHaveServerCpus = true;
    }
    const Commands commands{
        {"retr", bench_retr},
        {"retr-files", bench_retr_files},
        {"limit-retr-files", bench_limit_retr_files},
        {"stor", bench_stor},
        {"pwd-rtt", bench_pwd_rtt},
        {"connect-rate", bench_connect_rate},
        {"idle-cpu", bench_idle_cpu},
        {"limit-sendfile", bench_limit_sendfile},
        {"limit-receive-write", bench_limit_receive_write},
        {"limit-echo", bench_limit_echo},
        {"limit-connect", bench_limit_connect},
        {"free-port", print_free_port},
        {"wait-ready", wait_ready},
        {"soak-connect", soak_connect},
        {"soak-abort", soak_abort},
        {"soak-full", soak_full},
        {"soak-silent", soak_silent},
        {"soak-slots", soak_slots},
    };
    if (command == "parallel-retr") {
        std::vector<char*> args(argv, argv + argc);
        std::string sessionsKey = "--sessions", five = "5";
        args.push_back(sessionsKey.data());
        args.push_back(five.data());
        Options withFive;
        std::string error;
        if (!withFive.parse(static_cast<int>(args.size()), args.data(), 2, &error)) {
            std::fprintf(stderr, "kavlune_bench: %s\n", error.c_str());
            return 2;
        }
        return bench_retr(withFive);
    }
    return run_command(commands, command, "kavlune_bench", print_usage, options);
}
