// kavlune_capacity_bench: what many sessions at once cost the server, over
// loopback, in either dialect. bench/capacity.sh starts the server and runs
// it.
//
//   idle      opens --sessions control connections and logs every one in,
//             then leaves them idle: the server's resident memory, threads
//             and open descriptors before and with them, its CPU time over
//             --seconds of idleness, and one command answered by every
//             session while all are open.
//   transfer  logs --sessions sessions in, sets up each one's data
//             connection, then starts a RETR (or a STOR) of --size bytes in
//             every one at the same moment: the aggregate rate from that
//             moment to the last 226, the server's CPU per GiB, and every
//             byte checked (a download against the file as it is received,
//             an upload against the file it was sent from once all have
//             ended).
//
// Each figure is printed as "RESULT name value unit" after a line for the
// reader. The server's figures come from /proc/PID. Everything runs on
// 127.0.0.1; every wait is bounded by a deadline or a socket time limit.
#include "bench_support.h"
#include "ftp_wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench_support;
using ftp_wire::Dialect;
using ftp_wire::Reply;

constexpr std::size_t RECEIVE_BLOCK = 1024 * 1024;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
// The longest the whole of one phase (all logins, all transfers) may take.
constexpr double PHASE_SECONDS = 600;

struct Target {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    Dialect dialect = Dialect::Classic;
};

// One control connection, and in the classic dialect the listener of its
// next data connection (PORT); the standard dialect's goes through PASV.
class Session {
public:
    explicit Session(const Target& target) : target_(target) {}

    bool login(const Deadline& deadline, std::string* error)
    {
        control_ = connect_loopback(target_.port, error);
        if (!control_.valid())
            return false;
        set_no_delay(control_.get());
        Reply reply;
        if (!read_reply(deadline, &reply, error) || !expect(reply, 220, "the greeting", error))
            return false;
        if (!command("USER " + target_.user, 331, deadline, error) ||
            !command("PASS " + target_.password, 230, deadline, error))
            return false;
        return target_.dialect == Dialect::Classic || command("TYPE I", 200, deadline, error);
    }

    bool read_reply(const Deadline& deadline, Reply* reply, std::string* error)
    {
        for (;;) {
            switch (ftp_wire::cut_reply(pending_, target_.dialect, reply)) {
            case ftp_wire::Cut::Complete: return true;
            case ftp_wire::Cut::Malformed:
                *error = "a reply without a code: \"" + printable(pending_.substr(0, 80)) + "\"";
                return false;
            case ftp_wire::Cut::Incomplete: break;
            }
            if (wait_readable({control_.get()}, deadline) != 0) {
                *error = "no reply in time (so far: \"" + printable(pending_.substr(0, 80)) + "\")";
                return false;
            }
            char chunk[4096];
            const ssize_t got = ::recv(control_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                *error = got == 0 ? "the server closed the connection" : errno_text("receive");
                return false;
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    bool command(const std::string& line, int wanted, const Deadline& deadline, std::string* error)
    {
        Reply reply;
        return send_all(control_.get(), line + "\r\n", error) && read_reply(deadline, &reply, error) &&
               expect(reply, wanted, line.substr(0, line.find(' ')), error);
    }

    // PORT to a listener of this client's (classic), or PASV and a
    // connection to the port it names (standard).
    bool prepare_data(const Deadline& deadline, std::string* error)
    {
        if (target_.dialect == Dialect::Classic) {
            std::uint16_t port = 0;
            listener_ = listen_loopback(&port, error);
            return listener_.valid() &&
                   command("PORT " + ftp_wire::port_argument(INADDR_LOOPBACK, port), 200, deadline, error);
        }
        Reply reply;
        if (!send_all(control_.get(), "PASV\r\n", error) || !read_reply(deadline, &reply, error) ||
            !expect(reply, 227, "PASV", error))
            return false;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        if (!ftp_wire::parse_pasv_reply(reply.text, &address, &port)) {
            *error = "cannot read the port of \"" + printable(reply.text) + "\"";
            return false;
        }
        data_ = connect_to(address, port, error);
        return data_.valid();
    }

    // The transfer command and its 150; the data connection.
    Fd start_transfer(const std::string& line, const Deadline& deadline, std::string* error)
    {
        Reply reply;
        if (!send_all(control_.get(), line + "\r\n", error) || !read_reply(deadline, &reply, error) ||
            !expect(reply, 150, line.substr(0, 4), error))
            return {};
        if (target_.dialect != Dialect::Classic)
            return std::move(data_);
        Fd fd = accept_one(listener_.get(), deadline, error);
        listener_.close();
        return fd;
    }

    bool finish_transfer(const Deadline& deadline, std::string* error)
    {
        Reply reply;
        return read_reply(deadline, &reply, error) && expect(reply, 226, "the end of the transfer", error);
    }

    void close() { control_.close(); }

private:
    static bool expect(const Reply& reply, int wanted, const std::string& after, std::string* error)
    {
        if (reply.code == wanted)
            return true;
        *error = "after " + after + ": \"" + printable(reply.text) + "\", not " + std::to_string(wanted);
        return false;
    }

    Target target_;
    Fd control_;
    std::string pending_;
    Fd listener_;
    Fd data_;
};

// ---------------------------------------------------------------- the server, from /proc

struct ServerStats {
    long long residentKiB = -1;
    long long virtualKiB = -1;
    long long threads = -1;
    long long descriptors = -1;
    long long cpuTicks = -1; // utime + stime of every thread
};

ServerStats server_stats(int pid)
{
    ServerStats stats;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        auto value = [&](const char* key) { return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10); };
        if (line.rfind("VmRSS:", 0) == 0)
            stats.residentKiB = value("VmRSS:");
        else if (line.rfind("VmSize:", 0) == 0)
            stats.virtualKiB = value("VmSize:");
        else if (line.rfind("Threads:", 0) == 0)
            stats.threads = value("Threads:");
    }
    if (DIR* dir = ::opendir((base + "/fd").c_str())) {
        stats.descriptors = 0;
        while (const dirent* entry = ::readdir(dir))
            stats.descriptors += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    std::ifstream statFile(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses: utime and stime are the
    // 12th and 13th of them.
    const std::size_t close = all.rfind(')');
    if (close != std::string::npos) {
        std::vector<std::string> fields;
        std::size_t at = close + 2;
        while (at < all.size()) {
            const std::size_t end = all.find(' ', at);
            fields.push_back(all.substr(at, end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        if (fields.size() > 12)
            stats.cpuTicks = std::strtoll(fields[11].c_str(), nullptr, 10) + std::strtoll(fields[12].c_str(), nullptr, 10);
    }
    return stats;
}

double ticks_ms(long long ticks)
{
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void result(const char* name, double value, const char* unit)
{
    std::printf("RESULT %s %.6g %s\n", name, value, unit);
}

int fail(const std::string& what, const std::string& error)
{
    std::fprintf(stderr, "kavlune_capacity_bench: %s: %s\n", what.c_str(), error.c_str());
    return 1;
}

bool read_target(const Options& options, Target* target, std::string* error)
{
    target->port = static_cast<std::uint16_t>(options.number("port", 0, 0, 65535));
    target->user = options.text("user", "bench");
    const char* password = std::getenv("KAVLUNE_BENCH_PASSWORD");
    target->password = options.text("password", password != nullptr ? password : "");
    const std::string dialect = options.text("dialect", "classic");
    if (dialect != "classic" && dialect != "standard") {
        *error = "--dialect is classic or standard";
        return false;
    }
    target->dialect = dialect == "classic" ? Dialect::Classic : Dialect::Rfc;
    if (target->port == 0) {
        *error = "--port is needed";
        return false;
    }
    return true;
}

// Runs job(i) for i in [0, count) on at most threads threads; the first
// error, or an empty text.
template <typename Job>
std::string run_spread(std::size_t count, std::size_t threads, const Job& job)
{
    std::mutex lock;
    std::string firstError;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < std::min(threads, count); ++t) {
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) {
                std::string error;
                if (!job(i, &error)) {
                    std::lock_guard guard(lock);
                    if (firstError.empty())
                        firstError = "session " + std::to_string(i) + ": " + error;
                    next = count;
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    return firstError;
}

// The client's own descriptors: every session needs one or three.
void raise_own_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---------------------------------------------------------------- idle sessions

int run_idle(const Options& options)
{
    Target target;
    std::string error;
    if (!read_target(options, &target, &error))
        return fail("idle", error);
    const auto sessions = static_cast<std::size_t>(options.number("sessions", 1000, 1, 100000));
    const auto loginThreads = static_cast<std::size_t>(options.number("login-threads", 8, 1, 256));
    const double seconds = static_cast<double>(options.number("seconds", 10, 1, 600));
    const int pid = static_cast<int>(options.number("server-pid", 0));
    if (pid <= 0)
        return fail("idle", "--server-pid is needed");
    raise_own_descriptor_limit();

    const ServerStats before = server_stats(pid);
    std::vector<std::unique_ptr<Session>> all;
    for (std::size_t i = 0; i < sessions; ++i)
        all.push_back(std::make_unique<Session>(target));
    const Deadline phase = Deadline::in(PHASE_SECONDS);
    const Clock::time_point loginStart = Clock::now();
    error = run_spread(sessions, loginThreads,
                       [&](std::size_t i, std::string* why) { return all[i]->login(phase, why); });
    if (!error.empty())
        return fail("idle: login", error);
    const double loginSeconds = Seconds(Clock::now() - loginStart).count();
    // The last replies have gone out; let the server settle before counting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ServerStats loaded = server_stats(pid);
    std::this_thread::sleep_for(Seconds(seconds));
    const ServerStats idle = server_stats(pid);

    // Every session still answers, one after another, all open.
    std::vector<double> rounds;
    const std::string probe = target.dialect == Dialect::Classic ? "PWD" : "NOOP";
    const int probeCode = target.dialect == Dialect::Classic ? 257 : 200;
    for (std::size_t i = 0; i < sessions; ++i) {
        const Clock::time_point sent = Clock::now();
        if (!all[i]->command(probe, probeCode, Deadline::in(STALL_SECONDS), &error))
            return fail("idle: session " + std::to_string(i) + " after the idle time", error);
        rounds.push_back(Seconds(Clock::now() - sent).count() * 1e6);
    }
    error = run_spread(sessions, loginThreads,
                       [&](std::size_t i, std::string* why) { return all[i]->command("QUIT", 221, phase, why); });
    if (!error.empty())
        return fail("idle: quit", error);
    all.clear();
    std::sort(rounds.begin(), rounds.end());

    const double n = static_cast<double>(sessions);
    std::printf("%zu sessions logged in in %.1f s; the server before -> with them:\n", sessions, loginSeconds);
    std::printf("  resident %lld -> %lld KiB (%.1f KiB a session), virtual %lld -> %lld MiB\n", before.residentKiB,
                loaded.residentKiB, static_cast<double>(loaded.residentKiB - before.residentKiB) / n,
                before.virtualKiB / 1024, loaded.virtualKiB / 1024);
    std::printf("  threads %lld -> %lld, descriptors %lld -> %lld\n", before.threads, loaded.threads,
                before.descriptors, loaded.descriptors);
    std::printf("  CPU while idle for %.0f s: %.0f ms; one %s each while all are open: median %.0f us, p99 %.0f us\n",
                seconds, ticks_ms(idle.cpuTicks - loaded.cpuTicks), probe.c_str(), median(rounds),
                rounds[std::min(rounds.size() - 1, rounds.size() * 99 / 100)]);
    result("idle.sessions", n, "sessions");
    result("idle.login-seconds", loginSeconds, "s");
    result("idle.rss.before", static_cast<double>(before.residentKiB), "KiB");
    result("idle.rss", static_cast<double>(loaded.residentKiB), "KiB");
    result("idle.rss.per-session", static_cast<double>(loaded.residentKiB - before.residentKiB) / n, "KiB");
    result("idle.vsz", static_cast<double>(loaded.virtualKiB) / 1024, "MiB");
    result("idle.threads.before", static_cast<double>(before.threads), "threads");
    result("idle.threads", static_cast<double>(loaded.threads), "threads");
    result("idle.fds.before", static_cast<double>(before.descriptors), "fds");
    result("idle.fds", static_cast<double>(loaded.descriptors), "fds");
    result("idle.cpu", ticks_ms(idle.cpuTicks - loaded.cpuTicks), "ms");
    result("idle.cpu-seconds", seconds, "s");
    result("idle.probe.median", median(rounds), "us");
    result("idle.probe.p99", rounds[std::min(rounds.size() - 1, rounds.size() * 99 / 100)], "us");
    return 0;
}

// ---------------------------------------------------------------- transfers at once

bool same_file(const std::string& a, const std::string& b, std::string* error)
{
    Fd one(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    Fd two(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (!one.valid() || !two.valid()) {
        *error = errno_text("open " + (one.valid() ? b : a));
        return false;
    }
    PageBuffer left(RECEIVE_BLOCK), right(RECEIVE_BLOCK);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(one.get(), left.data(), left.size(), at);
        const ssize_t other = ::pread(two.get(), right.data(), right.size(), at);
        if (got < 0 || other < 0) {
            *error = errno_text("read");
            return false;
        }
        if (got != other || std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) != 0) {
            *error = b + " differs from " + a + " at or after offset " + std::to_string(at);
            return false;
        }
        if (got == 0)
            return true;
        at += got;
    }
}

int run_transfer(const Options& options)
{
    Target target;
    std::string error;
    if (!read_target(options, &target, &error))
        return fail("transfer", error);
    const auto sessions = static_cast<std::size_t>(options.number("sessions", 200, 1, 10000));
    const std::string direction = options.text("direction", "retr");
    const std::string file = options.text("file");
    const std::string name = options.text("name");
    const std::string root = options.text("root");
    const int pid = static_cast<int>(options.number("server-pid", 0));
    const std::optional<std::uint64_t> size = file_size(file);
    if ((direction != "retr" && direction != "stor") || !size || name.empty() || root.empty() || pid <= 0)
        return fail("transfer", "needs --direction retr|stor --file PATH --name NAME --root DIR --server-pid PID");
    raise_own_descriptor_limit();

    std::vector<std::unique_ptr<Session>> all;
    for (std::size_t i = 0; i < sessions; ++i)
        all.push_back(std::make_unique<Session>(target));
    const Deadline phase = Deadline::in(PHASE_SECONDS);
    error = run_spread(sessions, 8, [&](std::size_t i, std::string* why) {
        return all[i]->login(phase, why) && all[i]->prepare_data(phase, why);
    });
    if (!error.empty())
        return fail("transfer: set-up", error);

    // Every session's thread waits at the start line; the clock starts when
    // the last has arrived, and stops at the last 226.
    std::latch ready(static_cast<std::ptrdiff_t>(sessions) + 1);
    std::mutex lock;
    std::string firstError;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            std::string why;
            Session& session = *all[i];
            Fd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            PageBuffer buffer(direction == "retr" ? RECEIVE_BLOCK : PAGE_SIZE);
            ready.arrive_and_wait();
            bool ok = source.valid();
            if (!ok)
                why = errno_text("open " + file);
            const std::string line = direction == "retr" ? "RETR " + name : "STOR up-" + std::to_string(i) + ".bin";
            Fd data = ok ? session.start_transfer(line, phase, &why) : Fd();
            ok = ok && data.valid();
            if (ok && direction == "retr") {
                std::uint64_t received = 0;
                ok = receive_to_end(data.get(), buffer, phase, source.get(), &received, &why);
                if (ok && received != *size) {
                    why = "received " + std::to_string(received) + " of " + std::to_string(*size) + " bytes";
                    ok = false;
                }
            } else if (ok) {
                ok = send_file(data.get(), source.get(), *size, &why);
            }
            data.close();
            ok = ok && session.finish_transfer(phase, &why);
            if (!ok) {
                std::lock_guard guard(lock);
                if (firstError.empty())
                    firstError = "session " + std::to_string(i) + ": " + why;
            }
        });
    }
    const ServerStats before = server_stats(pid);
    ready.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = Seconds(Clock::now() - start).count();
    const ServerStats after = server_stats(pid);
    if (!firstError.empty())
        return fail("transfer", firstError);
    if (direction == "stor") {
        // Every upload whole and unchanged, then out of the way.
        for (std::size_t i = 0; i < sessions; ++i) {
            const std::string stored = root + "/up-" + std::to_string(i) + ".bin";
            if (!same_file(file, stored, &error))
                return fail("transfer: upload " + std::to_string(i), error);
            (void)::unlink(stored.c_str());
        }
    }
    error = run_spread(sessions, 8, [&](std::size_t i, std::string* why) { return all[i]->command("QUIT", 221, phase, why); });
    if (!error.empty())
        return fail("transfer: quit", error);

    const double bytes = static_cast<double>(*size) * static_cast<double>(sessions);
    const double cpuMs = ticks_ms(after.cpuTicks - before.cpuTicks);
    std::printf("%zu %s of %llu bytes at once: %.2f s, %.0f MB/s in all; server CPU %.0f ms (%.3f s per GiB), "
                "%lld threads; every byte checked\n",
                sessions, direction == "retr" ? "RETRs" : "STORs", static_cast<unsigned long long>(*size), seconds,
                bytes / seconds / MB, cpuMs, cpuMs / 1000 / (bytes / GIB), after.threads);
    const std::string key = direction + "." + std::to_string(sessions);
    result(key.c_str(), bytes / seconds / MB, "MB/s");
    result((key + ".seconds").c_str(), seconds, "s");
    result((key + ".cpu-per-gib").c_str(), cpuMs / 1000 / (bytes / GIB), "s");
    return 0;
}

// ---------------------------------------------------------------- helpers for capacity.sh

int print_free_port(const Options&)
{
    std::string error;
    return print_loopback_port(&error) ? 0 : fail("free-port", error);
}

// Waits until the server on --port greets, for at most --seconds.
int wait_ready(const Options& options)
{
    Target target;
    std::string error;
    if (!read_target(options, &target, &error))
        return fail("wait-ready", error);
    const Deadline deadline = Deadline::in(static_cast<double>(options.number("seconds", 10, 1, 120)));
    while (!deadline.passed()) {
        Fd fd = connect_loopback(target.port, &error);
        if (fd.valid() && wait_readable({fd.get()}, Deadline::in(2)) == 0)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("wait-ready", error.empty() ? "no greeting in time" : error);
}

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: kavlune_capacity_bench COMMAND [--option value ...]\n"
                 "\n"
                 "Against a running server (--port P --user U, password from --password or\n"
                 "KAVLUNE_BENCH_PASSWORD; --dialect classic|standard; --server-pid PID):\n"
                 "  idle      [--sessions 1000] [--seconds 10] [--login-threads 8]\n"
                 "            that many sessions logged in and left idle: the server's memory,\n"
                 "            threads, descriptors and CPU time\n"
                 "  transfer  --direction retr|stor --file PATH --name NAME --root DIR [--sessions 200]\n"
                 "            that many RETRs of NAME (checked against PATH) or STORs of PATH\n"
                 "            (checked in DIR) at once: the aggregate rate\n"
                 "Helpers: free-port, wait-ready [--seconds S]\n");
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (std::optional<int> status = start_command(argc, argv, "kavlune_capacity_bench", print_usage, &options))
        return *status;
    const std::string command = argv[1];
    const Commands commands{
        {"idle", run_idle},
        {"transfer", run_transfer},
        {"free-port", print_free_port},
        {"wait-ready", wait_ready},
    };
    return run_command(commands, command, "kavlune_capacity_bench", print_usage, options);
}
