// kavlune_bench: login conversations one after another (connect, banner,
// USER, QUIT, the server's close) and their limit, one thread that accepts,
// greets, answers USER and QUIT with the server's texts and closes; and the
// CPU time of an idle logged-in session.
#include "kavlune_bench.h"
#include "process_figures.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <thread>

namespace kavlune_bench {

namespace {

struct RatePlan {
    long long count = 10000;
    double seconds = 10;
    // USER and PASS (the password's verification with it) in place of USER alone.
    bool login = false;
};

RatePlan read_rate_plan(const Options& options)
{
    RatePlan plan;
    plan.count = std::clamp<long long>(options.number("count", plan.count), 1, 1'000'000);
    plan.seconds = std::clamp<double>(static_cast<double>(options.number("seconds", 10)), 1, 600);
    plan.login = options.has("login");
    return plan;
}

// One login conversation: connect, banner, USER (and PASS with login), QUIT,
// the server's close.
bool login_conversation(const Account& account, bool login, std::string* error)
{
    Deadline deadline = Deadline::in(10);
    FtpClient session;
    if (!session.open(account, deadline, error))
        return false;
    if (login ? !session.log_in(account, deadline, error)
              : !session.command("USER " + account.user, session.password_expected(), deadline, error))
        return false;
    return session.quit(deadline, error);
}

// One run's conversations against account: per second, and the server's
// CPU time per conversation in *cpuMicros when serverPid is known (else
// left as it is).
bool rate_run(const Account& account, const RatePlan& plan, const std::string& which, int serverPid, double* rate,
              std::optional<double>* cpuMicros, std::string* error)
{
    process_figures::CpuWatch cpu(serverPid);
    if (serverPid > 0)
        cpu.start();
    Clock::time_point start = Clock::now();
    Deadline deadline = Deadline::in(plan.seconds);
    long long done = 0;
    while (done < plan.count && !deadline.passed()) {
        if (!login_conversation(account, plan.login, error)) {
            *error = "conversation " + std::to_string(done + 1) + ": " + *error;
            return false;
        }
        ++done;
    }
    double seconds = Seconds(Clock::now() - start).count();
    *rate = static_cast<double>(done) / seconds;
    std::printf("%s: %.0f per second (%lld in %.3f s)", which.c_str(), *rate, done, seconds);
    if (serverPid > 0 && done > 0) {
        if (const std::optional<double> spent = cpu.elapsed_ms()) {
            *cpuMicros = *spent * 1000 / static_cast<double>(done);
            std::printf("; server CPU %.1f us per conversation", **cpuMicros);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

int report_rate(const std::string& name, const Common& common, const RatePlan& plan, std::uint16_t port)
{
    Account account = common.account;
    account.port = port;
    std::vector<double> rates;
    for (int run = 1; run <= common.runs; ++run) {
        double rate = 0;
        std::optional<double> cpu;
        std::string error;
        if (!rate_run(account, plan, name + ": run " + std::to_string(run), 0, &rate, &cpu, &error))
            return fail(name, "run " + std::to_string(run) + ", " + error);
        rates.push_back(rate);
    }
    print_result(name, median(rates), "per-s");
    print_range(name, rates);
    return 0;
}

// The same against two or three servers, which take each run in turns (the
// order reversed every second run); each server's median, and the ratio of
// each to the first, run by run.
int report_rate_in_turns(const std::string& name, const Common& common, const RatePlan& plan)
{
    const std::size_t count = common.targets.size();
    std::vector<std::vector<double>> rates(count), ratios(count), cpus(count);
    for (int run = 1; run <= common.runs; ++run) {
        std::vector<double> these(count, 0);
        for (std::size_t i : turn_order(common, run)) {
            const Target& target = common.targets[i];
            std::optional<double> cpu;
            std::string error;
            if (!rate_run(target.account, plan, name + shown_tag(target) + ": run " + std::to_string(run),
                          target.serverPid, &these[i], &cpu, &error))
                return fail(name + shown_tag(target), "run " + std::to_string(run) + ", " + error);
            if (cpu)
                cpus[i].push_back(*cpu);
        }
        for (std::size_t i = 0; i < count; ++i) {
            rates[i].push_back(these[i]);
            if (i > 0)
                ratios[i].push_back(these[i] / these[0]);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        set_result_tag(common.targets[i].tag);
        print_result(name, median(rates[i]), "per-s");
        print_range(name, rates[i]);
        if (!cpus[i].empty()) {
            print_result(name + ".cpu", median(cpus[i]), "us");
            print_range(name + ".cpu", cpus[i]);
        }
        if (i > 0) {
            print_result(name + ".run-ratio", median(ratios[i]), "x");
            print_range(name + ".run-ratio", ratios[i]);
        }
    }
    set_result_tag("");
    return 0;
}

} // namespace

// Login conversations one after another (connect, banner, USER, QUIT, the
// server's close; with --login 1 USER and PASS, figures named login-rate) for
// --count conversations or --seconds; per second. With two or three servers
// (--port2, --port3), in turns.
int measure_connect_rate(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("connect-rate", error);
    const RatePlan plan = read_rate_plan(options);
    const std::string name = plan.login ? "login-rate" : "connect-rate";
    if (common.targets.size() > 1)
        return report_rate_in_turns(name, common, plan);
    return report_rate(name, common, plan, common.account.port);
}

// The limit of a login conversation: one thread that accepts, greets, answers
// USER and QUIT with the server's texts and closes, one client after another.
int measure_limit_connect(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("limit-connect", error);
    LimitServer greeter([](Fd client) {
        LineConnection conn(std::move(client));
        Deadline deadline = Deadline::in(10);
        std::string line;
        std::string ignored;
        if (!send_all(conn.fd(), REPLY_BANNER, &ignored) || !conn.read_until(LINE_END, deadline, &line, &ignored) ||
            !send_all(conn.fd(), REPLY_PASSWORD_EXPECTED, &ignored) ||
            !conn.read_until(LINE_END, deadline, &line, &ignored))
            return;
        (void)send_all(conn.fd(), REPLY_GOOD_BYE, &ignored);
    });
    if (!greeter.start(&error))
        return fail("limit-connect", error);
    common.account.user = "bob";
    common.account.texts = &CLASSIC_TEXTS;
    return report_rate("limit-connect", common, read_rate_plan(options), greeter.port());
}

// ---------------------------------------------------------------- idle session

// The server's CPU time over --seconds with one logged-in session doing
// nothing, as a share of the time.
int measure_idle_cpu(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("idle-cpu", error);
    if (common.serverPid <= 0)
        return fail("idle-cpu", "--server-pid is required");
    const double seconds = std::clamp<double>(static_cast<double>(options.number("seconds", 5)), 1, 600);
    FtpClient session;
    Deadline deadline = Deadline::in(30);
    if (!session.login(common.account, deadline, &error))
        return fail("idle-cpu", error);
    // Let the login's own work settle before the idle interval starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::optional<std::uint64_t> before = process_figures::cpu_ns(common.serverPid);
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(Seconds(seconds));
    std::optional<std::uint64_t> after = process_figures::cpu_ns(common.serverPid);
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


} // namespace kavlune_bench
