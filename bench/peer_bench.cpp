// kavlune_peer_bench: the loopback client that measures this server and other
// FTP servers with the same code, so that a figure of one can be set beside
// the same figure of another. bench/peers.sh starts the servers and runs it.
//
// It speaks both dialects through the client of ftp_client.h: the classic
// one (one reply line ending in LF CR, active mode only) and RFC 959 (CR LF,
// multi-line replies, TYPE I after login), and sets up every data connection
// with PORT or EPRT (the server connects to the client) or PASV or EPSV (the
// client connects to the server). Replies are checked by their codes, since
// each server has texts of its own.
//
// One `round` makes every measurement of one server once and prints
//   RESULT <round> <server> <metric> <value> <unit>
// per figure (FAILED ... for one that could not be made, UNSUPPORTED when the
// server refuses the data mode); `summary` (peer_summary.cpp) reads those
// lines from all rounds and prints the medians and this server's figures
// divided by the best other server's.
//
// Everything runs on 127.0.0.1. Every loop is bounded by a count and a
// deadline, every blocking call by a socket time limit or a poll timeout.
#include "bench_support.h"
#include "delay_relay.h"
#include "ftp_client.h"
#include "jobs.h"
#include "peer_summary.h"
#include "process_figures.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench_support;
using bench_jobs::Job;
using ftp_client::Account;
using ftp_client::DataMode;
using ftp_client::FtpClient;
using ftp_wire::Reply;

// The receive unit for downloads: page-aligned and large enough that the
// client is never what bounds a loopback transfer.
constexpr std::size_t RECEIVE_BLOCK = 1024 * 1024;
constexpr int PARALLEL_SESSIONS = 5;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

// Exit status of a round whose data mode the server refuses (500, 502 or 504
// to PASV, EPSV or EPRT), so that peers.sh can tell it from a failure.
constexpr int EXIT_UNSUPPORTED = 3;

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

// RETR of the big file by `sessions` sessions at once. The sessions log in one
// after another first (untimed); then each sets up its data connection and
// downloads, all started together; the time runs until the last 226. The
// server's CPU time is read just before the start and just after the last 226.
Outcome measure_retr(const Account& account, const Files& files, const Plan& plan, int sessions, int verifyFd)
{
    Outcome outcome;
    std::vector<std::unique_ptr<FtpClient>> clients;
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(std::make_unique<FtpClient>());
        if (!clients.back()->login(account, Deadline::in(30), &outcome.error)) {
            outcome.error = "session " + std::to_string(i + 1) + ": " + outcome.error;
            return outcome;
        }
    }
    std::vector<std::unique_ptr<PageBuffer>> buffers;
    std::vector<std::uint64_t> received(static_cast<std::size_t>(sessions), 0);
    std::vector<Job> jobs;
    for (int i = 0; i < sessions; ++i) {
        buffers.push_back(std::make_unique<PageBuffer>(RECEIVE_BLOCK));
        FtpClient* client = clients[static_cast<std::size_t>(i)].get();
        const PageBuffer* buffer = buffers.back().get();
        std::uint64_t* total = &received[static_cast<std::size_t>(i)];
        Job job;
        job.work = [&, client, buffer, total](std::string* error) {
            Deadline deadline = Deadline::in(plan.timeLimit);
            return client->prepare_data(deadline, error) &&
                   client->download(files.bigName, *buffer, deadline, verifyFd, total, error);
        };
        job.finish = [&, total](std::string* error) {
            if (*total == files.bigSize)
                return true;
            *error = "received " + std::to_string(*total) + " bytes, not " + std::to_string(files.bigSize);
            return false;
        };
        jobs.push_back(std::move(job));
    }
    std::optional<std::uint64_t> before, after;
    double clientBefore = 0;
    bench_jobs::Timing timing = bench_jobs::run_together(
        jobs,
        [&] {
            if (plan.serverPid > 0)
                before = process_figures::tree_cpu_ticks(plan.serverPid);
            clientBefore = process_figures::own_cpu_seconds();
        },
        [&] {
            outcome.clientCpuSeconds = process_figures::own_cpu_seconds() - clientBefore;
            if (plan.serverPid > 0)
                after = process_figures::tree_cpu_ticks(plan.serverPid);
        });
    if (!timing.ok) {
        outcome.error = timing.error;
        return outcome;
    }
    outcome.seconds = timing.seconds;
    if (before && after && *after >= *before) {
        outcome.cpuTicks = *after - *before;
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
    FtpClient client;
    if (!client.login(account, Deadline::in(30), &outcome.error))
        return outcome;
    Fd source(::open(files.bigPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
        outcome.error = errno_text(files.bigPath);
        return outcome;
    }
    Clock::time_point start = Clock::now();
    Deadline deadline = Deadline::in(plan.timeLimit);
    if (!client.prepare_data(deadline, &outcome.error) ||
        !client.upload(files.storName, source.get(), files.bigSize, deadline, &outcome.error))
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
    FtpClient client;
    if (!client.login(account, Deadline::in(30), error))
        return false;
    PageBuffer buffer(RECEIVE_BLOCK);
    std::vector<double> times;
    Deadline all = Deadline::in(60);
    for (long long i = 0; i < plan.smallCount && !all.passed(); ++i) {
        Clock::time_point start = Clock::now();
        Deadline deadline = Deadline::in(10);
        std::uint64_t received = 0;
        if (!client.prepare_data(deadline, error) ||
            !client.download(files.smallName, buffer, deadline, -1, &received, error))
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
    FtpClient client;
    if (!client.login(account, Deadline::in(30), error))
        return false;
    std::vector<double> times;
    Deadline all = Deadline::in(30);
    Reply reply;
    for (long long i = 0; i < plan.rttWarmUp + plan.rttCount && !all.passed(); ++i) {
        Clock::time_point start = Clock::now();
        if (!client.exchange("PWD", Deadline::in(10), &reply, error))
            return false;
        Clock::time_point end = Clock::now();
        if (!FtpClient::expect(reply, {257}, error, "PWD"))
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
        FtpClient client;
        Deadline deadline = Deadline::in(10);
        if (!client.open(account, deadline, error) ||
            !client.command("USER " + account.user, client.password_expected(), deadline, error) ||
            !client.quit(deadline, error))
            return false;
        ++done;
    }
    *rate = static_cast<double>(done) / Seconds(Clock::now() - start).count();
    return true;
}

// Logins one after another: connect, the greeting (over TLS: AUTH TLS and
// the handshake), USER, PASS, QUIT and the server's close, until the count
// is done or the time is up. Per second. Beside connect (which has no PASS)
// it prices the password check, and over TLS the handshake.
bool measure_login_rate(const Account& account, const Plan& plan, double* rate, std::string* error)
{
    Clock::time_point start = Clock::now();
    Deadline all = Deadline::in(plan.rateSeconds);
    long long done = 0;
    while (done < plan.rateCount && !all.passed()) {
        FtpClient client;
        Deadline deadline = Deadline::in(10);
        Reply reply;
        if (!client.open(account, deadline, error) ||
            !client.command("USER " + account.user, client.password_expected(), deadline, error))
            return false;
        if (!client.exchange("PASS " + account.password, deadline, &reply, error) ||
            !FtpClient::expect(reply, client.logged_in(), error, "PASS") || !client.quit(deadline, error))
            return false;
        ++done;
    }
    *rate = static_cast<double>(done) / Seconds(Clock::now() - start).count();
    return true;
}

// STOR of the small file after login, one after another under the same name
// (each replaces the last): each from the data set-up to the 226. The
// median, in microseconds; the stored file's size is checked, then it is
// removed.
bool measure_small_stor(const Account& account, const Files& files, const Plan& plan, double* micros,
                        std::string* error)
{
    (void)::unlink(files.storPath.c_str());
    FtpClient client;
    if (!client.login(account, Deadline::in(30), error))
        return false;
    Fd source(::open(files.smallPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
        *error = errno_text(files.smallPath);
        return false;
    }
    std::vector<double> times;
    Deadline all = Deadline::in(60);
    for (long long i = 0; i < plan.smallCount && !all.passed(); ++i) {
        Clock::time_point start = Clock::now();
        Deadline deadline = Deadline::in(10);
        if (!client.prepare_data(deadline, error) ||
            !client.upload(files.storName, source.get(), files.smallSize, deadline, error))
            return false;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (!client.quit(Deadline::in(10), error))
        return false;
    std::optional<std::uint64_t> stored = file_size(files.storPath);
    (void)::unlink(files.storPath.c_str());
    if (stored != files.smallSize) {
        *error = "the stored file has " + (stored ? std::to_string(*stored) : std::string("no")) + " bytes, not " +
                 std::to_string(files.smallSize);
        return false;
    }
    if (times.empty()) {
        *error = "no upload finished in time";
        return false;
    }
    *micros = median(times);
    return true;
}

// The steps of a login whose ends are timed: the banner, over TLS the 234 to
// AUTH TLS and the end of the client's handshake, the reply to USER and the
// one to PASS.
struct LoginSteps {
    std::vector<std::string> names;
    std::vector<double> millis; // from the connect to the end of each step
    std::string tls;            // over TLS: the version, suite and group
};

// One login (connect, banner, AUTH TLS and the handshake, USER, PASS), the
// time from the connect to the end of each step; then QUIT, untimed.
bool time_login_steps(const Account& account, LoginSteps* steps, std::string* error)
{
    Account plain = account;
    plain.tls = false;
    FtpClient client;
    Deadline deadline = Deadline::in(30);
    steps->names.clear();
    steps->millis.clear();
    const Clock::time_point start = Clock::now();
    auto mark = [&](const char* name) {
        steps->names.emplace_back(name);
        steps->millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    if (!client.open(plain, deadline, error))
        return false;
    mark("banner");
    if (account.tls) {
        if (!client.command("AUTH TLS", {234}, deadline, error))
            return false;
        mark("auth");
        if (!client.control().secure(error))
            return false;
        mark("handshake");
        steps->tls = client.control().tls()->summary() + " " + client.control().tls()->key_exchange();
    }
    Reply reply;
    if (!client.exchange("USER " + account.user, deadline, &reply, error) ||
        !FtpClient::expect(reply, client.password_expected(), error, "USER"))
        return false;
    mark("user");
    if (reply.code == 331 && (!client.exchange("PASS " + account.password, deadline, &reply, error) ||
                              !FtpClient::expect(reply, client.logged_in(), error, "PASS")))
        return false;
    mark("pass");
    return client.quit(deadline, error);
}

// Medians over count logins of the time to the end of each step.
bool median_login_steps(const Account& account, int count, LoginSteps* medians, std::string* error)
{
    std::vector<std::vector<double>> each;
    for (int i = 0; i < count; ++i) {
        LoginSteps steps;
        if (!time_login_steps(account, &steps, error))
            return false;
        each.resize(steps.millis.size());
        for (std::size_t step = 0; step < steps.millis.size(); ++step)
            each[step].push_back(steps.millis[step]);
        medians->names = steps.names;
        medians->tls = steps.tls;
    }
    medians->millis.clear();
    for (const std::vector<double>& values : each)
        medians->millis.push_back(median(values));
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
        account->texts = &ftp_client::CLASSIC_CODES;
    else if (dialect == "rfc")
        account->texts = &ftp_client::RFC_CODES;
    else {
        *error = "--dialect is classic or rfc";
        return false;
    }
    if (!ftp_wire::parse_mode(options.text("data", "port"), &account->dataMode)) {
        *error = "--data is port, eprt, pasv or epsv";
        return false;
    }
    if (account->texts->wire == ftp_wire::Dialect::Classic && account->dataMode != DataMode::Port) {
        *error = "the classic dialect has PORT only";
        return false;
    }
    if (account->port == 0) {
        *error = "--port is required";
        return false;
    }
    account->tls = options.text("tls", "0") == "1";
    if (account->tls && account->texts->wire == ftp_wire::Dialect::Classic) {
        *error = "the classic dialect has no TLS";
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
        if (ftp_client::data_mode_refused()) {
            std::printf("UNSUPPORTED %s %s %s\n", round.c_str(), server.c_str(), why.c_str());
            std::fflush(stdout);
            std::exit(EXIT_UNSUPPORTED);
        }
        std::printf("FAILED %s %s %s %s\n", round.c_str(), server.c_str(), metric, why.c_str());
        std::fflush(stdout);
        ++failures;
    };

    // --only a,b,...: just these measurements (retr retr5 stor small smallstor pwd connect login).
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
    if (wanted("smallstor")) {
        if (measure_small_stor(account, files, plan, &value, &error))
            result("smallstor", value, "us");
        else
            failed("smallstor", error);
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
    if (wanted("login")) {
        if (measure_login_rate(account, plan, &value, &error))
            result("login", value, "per-s");
        else
            failed("login", error);
    }
    return failures == 0 ? 0 : 1;
}

// The machine's TLS limit for the big file, as a round of a target of its
// own: the same figure stands for RETR and for STOR (what TLS itself lets
// one connection move, one thread encrypting and one decrypting).
int run_tls_limit(const Options& options)
{
    Files files;
    std::string error;
    if (!read_files(options, &files, &error))
        return fail("tls-limit", error);
    const std::string server = options.text("server", "tls-limit");
    const std::string round = options.text("round", "1");
    Fd file(::open(files.bigPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return fail("tls-limit", errno_text(files.bigPath));
    // The server's copy block: 128 KiB read with pread, then encrypted.
    constexpr std::size_t BLOCK = 128 * 1024;
    bench_tls::Limit limit;
    if (!bench_tls::measure_limit(options.text("certificate"), options.text("key"), file.get(), files.bigSize, BLOCK,
                                  options.text("sender-cpus"), &limit, &error)) {
        std::printf("FAILED %s %s retr %s\n", round.c_str(), server.c_str(), error.c_str());
        return 1;
    }
    const double rate = static_cast<double>(limit.bytes) / MB / limit.seconds;
    for (const char* metric : {"retr", "stor"})
        std::printf("RESULT %s %s %s %.6g MB/s\n", round.c_str(), server.c_str(), metric, rate);
    std::fprintf(stderr, "tls-limit: %s\n", limit.summary.c_str());
    return 0;
}

// The round trips of a login: the same logins directly and through a relay
// that holds every piece for --delay-ms each way; each step's extra time
// over twice the delay is its count of round trips (the connect itself is
// not counted: the relay accepts at once). Over TLS the steps AUTH TLS and
// the handshake come between the banner and USER.
int run_login_trips(const Options& options)
{
    Account account;
    std::string error;
    if (!read_account(options, &account, &error))
        return fail("login-trips", error);
    const std::string server = options.text("server", "server");
    const int delayMs = static_cast<int>(options.number("delay-ms", 25, 5, 1000));
    const int count = static_cast<int>(options.number("count", 5, 1, 100));
    LoginSteps direct, relayed;
    if (!median_login_steps(account, count, &direct, &error))
        return fail("login-trips", "directly: " + error);
    bench_relay::DelayRelay relay;
    if (!relay.start(account.port, delayMs, &error))
        return fail("login-trips", error);
    Account through = account;
    through.port = relay.port();
    if (!median_login_steps(through, count, &relayed, &error))
        return fail("login-trips", "through the relay: " + error);
    if (direct.millis.size() != relayed.millis.size())
        return fail("login-trips", "the logins took different steps");
    const double trip = 2.0 * delayMs;
    std::printf("TRIPS %s", server.c_str());
    for (std::size_t step = 0; step < direct.millis.size(); ++step) {
        const double before = step == 0 ? 0 : relayed.millis[step - 1] - direct.millis[step - 1];
        std::printf(" %s %.2f", direct.names[step].c_str(),
                    (relayed.millis[step] - direct.millis[step] - before) / trip);
    }
    std::printf(" total %.2f direct-ms %.2f%s%s\n", (relayed.millis.back() - direct.millis.back()) / trip,
                direct.millis.back(), direct.tls.empty() ? "" : " ", direct.tls.c_str());
    return 0;
}

// Before the rounds: one download of each file compared with it byte for
// byte, and one upload of the small file compared with it, so that every
// figure later comes from a server that moves the right bytes. It also warms
// the page cache and the server.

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
        FtpClient client;
        PageBuffer buffer(RECEIVE_BLOCK);
        Deadline deadline = Deadline::in(plan.timeLimit);
        std::uint64_t received = 0;
        if (!client.login(account, deadline, &error) || !client.prepare_data(deadline, &error)) {
            if (!ftp_client::data_mode_refused())
                return fail("check", "RETR " + name + ": " + error);
            std::printf("UNSUPPORTED %s\n", error.c_str());
            return EXIT_UNSUPPORTED;
        }
        if (!client.download(name, buffer, deadline, verify.get(), &received, &error) ||
            !client.quit(Deadline::in(10), &error))
            return fail("check", "RETR " + name + ": " + error);
        if (received != size)
            return fail("check", "RETR " + name + ": " + std::to_string(received) + " bytes, not " +
                                     std::to_string(size));
    }
    // The upload: the small file, read back from where the server put it.
    (void)::unlink(files.storPath.c_str());
    FtpClient client;
    Deadline deadline = Deadline::in(plan.timeLimit);
    Fd source(::open(files.smallPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid())
        return fail("check", errno_text(files.smallPath));
    if (!client.login(account, deadline, &error) || !client.prepare_data(deadline, &error) ||
        !client.upload(files.storName, source.get(), files.smallSize, deadline, &error) ||
        !client.quit(Deadline::in(10), &error))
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
    const auto seconds = static_cast<double>(options.number("seconds", 10, 1, 120));
    return ftp_client::wait_until_ready(account, seconds, &error) ? 0 : fail("wait-ready", error);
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
                 "           [--only retr,retr5,stor,small,smallstor,pwd,connect,login] [--tls 1]\n"
                 "           every measurement once: RETR, five RETRs at once, the server's CPU\n"
                 "           per GiB sent, STOR, small RETRs and STORs, PWD round trips, connect rate,\n"
                 "           login rate; with --tls 1 over FTPS (AUTH TLS, PROT P)\n"
                 "  check    --root DIR   both files downloaded and one uploaded, byte for byte\n"
                 "  login-trips [--server NAME] [--delay-ms 25] [--count 5] [--tls 1]\n"
                 "           the round trips of each step of a login, from the same logins made\n"
                 "           directly and through a relay that delays each direction\n"
                 "  wait-ready [--seconds S]\n"
                 "  tls-limit --root DIR --certificate PEM --key PEM [--big big.bin] --round N\n"
                 "           [--sender-cpus 0-6] (the processors of the sending thread, as a server's)\n"
                 "           the machine's TLS limit: the big file SSL_write -> SSL_read over\n"
                 "           loopback, one thread each side (as RETR and STOR results)\n"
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
        {"free-port", print_free_port}, {"wait-ready", wait_ready},   {"tls-limit", run_tls_limit},
        {"login-trips", run_login_trips},
    };
    return run_command(commands, command, "kavlune_peer_bench", print_usage, options);
}

