// What the parts of kavlune_bench share: this server's reply texts in both
// dialects, the options every measurement takes and the servers it runs
// against, how its runs are made and reported, and the measurements
// themselves, one function each:
//   transfers.cpp    RETR, five RETRs at once, STOR, and their limits
//   small_files.cpp  many small downloads, and the plain line server
//   round_trips.cpp  command round trips, and the echo
//   connections.cpp  connect + USER + QUIT, the bare greeter, the idle session
//   soak.cpp         the soak's phases (bench/soak.sh)
//   runs.cpp         the options, the targets, the runs and their figures
// The program's own header: everything here is kavlune_bench's.
#pragma once

#include "bench_support.h"
#include "ftp_client.h"
#include "jobs.h"
#include "session/replies.h"
#include "session/standard_replies.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavlune_bench {

using namespace bench_support;
using bench_jobs::Job;
using bench_jobs::Timing;
using bench_jobs::run_together;
using ftp_client::Account;
using ftp_client::DataMode;
using ftp_client::Expected;
using ftp_client::FtpClient;
using ftp_client::LineConnection;
using ftp_client::ReplyTexts;
using ftp_wire::Reply;

// The client's receive unit for downloads and the receive-and-write limit's
// unit. Page-aligned; large enough that the receiving side is never what
// bounds a loopback transfer.
constexpr std::size_t DEFAULT_RECEIVE_BLOCK = 1024 * 1024;
constexpr int MAX_PARALLEL = 5;
constexpr std::string_view LINE_END = "\r\n";

// The exit status of a measurement the server cannot make because it does not
// have a command it needs (a 500, 502 or 504 reply to EPRT, PASV or EPSV), so
// that run.sh can tell it from a failure.
constexpr int EXIT_NOT_SUPPORTED = 3;

// This server's replies, which the client checks byte for byte.
inline constexpr ReplyTexts CLASSIC_TEXTS{
    .wire = ftp_wire::Dialect::Classic,
    .banner = REPLY_BANNER,
    .passwordExpected = REPLY_PASSWORD_EXPECTED,
    .loggedIn = REPLY_LOGGED_IN,
    .goodBye = REPLY_GOOD_BYE,
    .portOk = REPLY_PORT_OK,
    .eprtOk = {},
    .openingData = REPLY_OPENING_DATA,
    .transferDone = REPLY_TRANSFER_DONE,
    .typeBinary = {},
    .sendsType = false,
    .probeCommand = "PWD",
};
inline constexpr ReplyTexts STANDARD_TEXTS{
    .wire = ftp_wire::Dialect::Rfc,
    .banner = STD_BANNER,
    .passwordExpected = STD_PASSWORD_EXPECTED,
    .loggedIn = STD_LOGGED_IN,
    .goodBye = STD_GOOD_BYE,
    .portOk = STD_PORT_OK,
    .eprtOk = STD_EPRT_OK,
    .openingData = STD_OPENING_DATA,
    .transferDone = STD_TRANSFER_DONE,
    .typeBinary = STD_TYPE_BINARY,
    .sendsType = true,
    .probeCommand = "NOOP",
};

// ---------------------------------------------------------------- the limits' server side

// Takes the processors the limits' server-side threads run on (--server-cpus,
// a list such as "0-6" or "0,2,4-5"); false when the list does not read.
bool set_server_cpus(const std::string& list);
// Moves the calling thread onto those processors, when there are any.
void run_on_server_cpus();

// A limit's server: a thread on those processors that accepts one client at a
// time on a port of 127.0.0.1 and hands it to serve, until stopped (it looks
// at least once a second).
class LimitServer {
public:
    explicit LimitServer(std::function<void(Fd client)> serve) : serve_(std::move(serve)) {}
    ~LimitServer() { stop(); }
    LimitServer(const LimitServer&) = delete;
    LimitServer& operator=(const LimitServer&) = delete;
    // Listens and starts the thread; false with the reason when it cannot listen.
    bool start(std::string* error);
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Ends the thread once its client, if any, is served.
    void stop();

private:
    std::function<void(Fd)> serve_;
    Fd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------- options and targets

// What the server itself spent over the runs of one measurement: its
// resident set (growth over the run and peak) and its CPU time.
struct ServerFigures {
    std::vector<long> growth;
    std::vector<long> peaks;
    std::vector<double> cpuMs;
    // The same from utime + stime of /proc/PID/stat.
    std::vector<double> statCpuMs;
    // How often its threads went to sleep meanwhile (process_figures::voluntary_switches).
    std::vector<double> wakeups;
    // The CPU time of this client meanwhile: over loopback the kernel's work
    // for a connection is charged to either end, by who runs it when.
    std::vector<double> clientCpuMs;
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

bool read_common(const Options& options, Common* common, std::string* error);
// The targets in the order of one run: every second run the other way round,
// so that no target always goes first.
std::vector<std::size_t> turn_order(const Common& common, int run);
// A target's tag as shown beside a measurement's name in its progress lines.
std::string shown_tag(const Target& target);
// Whether every target's data mode exists in its dialect.
bool data_mode_usable(const Common& common, std::string* error);
// A measurement's name with its count of sessions ("retr.5").
std::string label(const std::string& name, const Common& common);
// A limit's name with the receive unit and buffer offset when they are not
// the defaults, so that variants can be told apart in the results.
std::string limit_name(std::string name, const Common& common);

// ---------------------------------------------------------------- figures and output

// The value at fraction (0.5, 0.99) of sorted values.
double percentile(std::vector<double>& sorted, double fraction);
// The tag that print_result and print_range add to a figure's name (":a" ...);
// empty for none.
void set_result_tag(const std::string& tag);
// RESULT <name> <value> <unit>
void print_result(const std::string& name, double value, const char* unit);
// RANGE <name> <lowest> <highest> of the runs, beside the median.
void print_range(const std::string& name, const std::vector<double>& values);
// The complaint on standard error; the exit status (EXIT_NOT_SUPPORTED when
// the server refused a data mode, 1 otherwise).
int fail(const std::string& what, const std::string& error);

// Runs a throughput measurement against a single target (a limit):
// common.warmUpRuns uncounted runs, then common.runs; prints each run, the
// median and the range.
int report_throughput(const std::string& name, const Common& common, std::uint64_t bytesPerRun,
                      const std::function<Timing(int run)>& once);
// A throughput measurement against the server targets, which take each run
// in turns; then every target's median and the server's own figures.
int report_target_throughput(const std::string& name, Common& common, std::uint64_t bytesPerRun,
                             const std::function<Timing(int run, Target& target)>& once);
// Runs the jobs together while the server's resident set and CPU time are
// watched, from the moment every session is logged in (a login's password
// check takes its own memory and time and gives the memory back). Runs after
// the warm-up add their figures to the target's.
Timing run_watching_server(std::vector<Job>& jobs, const Common& common, Target& target, const char* name, int run);

// ---------------------------------------------------------------- RETR, for the soak too

// One session's download in a measurement: login and the data set-up
// (untimed), then RETR up to its 226 (timed), then the byte count and QUIT
// (untimed). The job holds pointers to the plan's common options, account
// and name, and to the session, the buffer and the count, which must outlive
// it. afterReceive, when given, runs as soon as the data connection has
// ended, whether every byte came or not; quitAfter false leaves the session
// logged in.
struct RetrPlan {
    const Common* common;
    const Account* account; // the server and dialect the session logs in to
    const std::string* name;
    std::uint64_t size;
    int verifyFd = -1;
    std::function<void()> afterReceive = {};
    bool quitAfter = true;
};
Job retr_job(const RetrPlan& plan, FtpClient* session, const PageBuffer* buffer, std::uint64_t* total);

// ---------------------------------------------------------------- the measurements (the commands)

// transfers.cpp
int measure_retr(const Options& options);
int measure_parallel_retr(const Options& options);
int measure_limit_sendfile(const Options& options);
int measure_stor(const Options& options);
int measure_limit_receive_write(const Options& options);
// small_files.cpp
int measure_retr_files(const Options& options);
int measure_limit_retr_files(const Options& options);
// round_trips.cpp
int measure_pwd_rtt(const Options& options);
int measure_limit_echo(const Options& options);
// connections.cpp
int measure_connect_rate(const Options& options);
int measure_limit_connect(const Options& options);
int measure_idle_cpu(const Options& options);
// soak.cpp
int soak_connect(const Options& options);
int soak_abort(const Options& options);
int soak_full(const Options& options);
int soak_silent(const Options& options);
int soak_slots(const Options& options);

} // namespace kavlune_bench
