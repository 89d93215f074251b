// kavlune_bench: the options every measurement takes, the servers it runs
// against, and how its runs are made and reported:
//   RESULT <name> <median of the runs> <unit>
//   RANGE <name> <lowest> <highest>
// which bench/run.sh collects.
#include "kavlune_bench.h"
#include "process_figures.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>
#include <sched.h>

namespace kavlune_bench {

namespace {

// The processors the limits' server-side threads run on (from --server-cpus),
// so that they share the processors the server itself was given; empty: any.
cpu_set_t gServerCpus;
bool gHaveServerCpus = false;

// The tag of print_result and print_range.
std::string gResultTag;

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

std::string tagged(const std::string& name)
{
    return gResultTag.empty() ? name : name + ":" + gResultTag;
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
    if (!figures.wakeups.empty())
        print_result(label(name, common) + ".wakeups", median(figures.wakeups), "sleeps");
    if (!figures.clientCpuMs.empty())
        print_result(label(name, common) + ".client-cpu", median(figures.clientCpuMs), "ms");
}

} // namespace

// ---------------------------------------------------------------- the limits' server side

bool set_server_cpus(const std::string& list)
{
    gHaveServerCpus = parse_cpu_list(list, &gServerCpus);
    return gHaveServerCpus;
}

void run_on_server_cpus()
{
    if (gHaveServerCpus)
        (void)::pthread_setaffinity_np(::pthread_self(), sizeof gServerCpus, &gServerCpus);
}

bool LimitServer::start(std::string* error)
{
    listener_ = listen_loopback(&port_, error);
    if (!listener_.valid())
        return false;
    thread_ = std::thread([this] {
        run_on_server_cpus();
        // Bounded: it ends when the measurement is over.
        while (!stop_.load()) {
            std::string ignored;
            Fd client = accept_one(listener_.get(), Deadline::in(1), &ignored);
            if (client.valid())
                serve_(std::move(client));
        }
    });
    return true;
}

void LimitServer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

// ---------------------------------------------------------------- options and targets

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
    common->targets.clear();
    for (const std::string suffix : {"", "2", "3"}) {
        if (!suffix.empty() && !options.has("port" + suffix))
            break;
        auto option = [&](const std::string& key, const std::string& fallback) {
            return options.text(key + suffix, options.text(key, fallback));
        };
        Target target;
        target.account = common->account;
        // Targets may be accounts of one server (--user2 ...), as for the
        // bandwidth limits, each account with its own.
        target.account.user = option("user", common->account.user);
        // A client that keeps to a rate of its own (--client-rate BYTES per
        // second), beside a server that limits the rate, moves bytes as slowly.
        target.account.clientRate = std::strtoull(option("client-rate", "0").c_str(), nullptr, 10);
        target.account.port = static_cast<std::uint16_t>(std::strtol(option("port", "0").c_str(), nullptr, 10));
        target.serverPid = static_cast<int>(std::strtol(option("server-pid", "0").c_str(), nullptr, 10));
        target.command = option("command", "PWD");
        const std::string dialect = option("dialect", "classic");
        if (dialect == "classic") {
            target.account.texts = &CLASSIC_TEXTS;
        } else if (dialect == "standard") {
            target.account.texts = &STANDARD_TEXTS;
        } else {
            *error = "--dialect" + suffix + " is classic or standard";
            return false;
        }
        if (!ftp_wire::parse_mode(option("data", "port"), &target.account.dataMode)) {
            *error = "--data" + suffix + " is port, eprt, pasv or epsv";
            return false;
        }
        // Not inherited: only the server behind the balancer wants the header.
        const std::string proxy = options.text("proxy" + suffix, "0");
        if (proxy != "0" && proxy != "1" && proxy != "2") {
            *error = "--proxy" + suffix + " is 0 (none), 1 or 2 (the PROXY header's version)";
            return false;
        }
        target.account.proxyVersion = proxy[0] - '0';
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

std::vector<std::size_t> turn_order(const Common& common, int run)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < common.targets.size(); ++i)
        order.push_back(i);
    if (run % 2 == 0)
        std::reverse(order.begin(), order.end());
    return order;
}

std::string shown_tag(const Target& target)
{
    return target.tag.empty() ? "" : " [" + target.tag + "]";
}

bool data_mode_usable(const Common& common, std::string* error)
{
    for (const Target& target : common.targets) {
        if (target.account.texts->wire == ftp_wire::Dialect::Classic && target.account.dataMode != DataMode::Port) {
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

std::string limit_name(std::string name, const Common& common)
{
    if (common.receiveBlock != DEFAULT_RECEIVE_BLOCK)
        name += "-block-" + std::to_string(common.receiveBlock);
    if (common.bufferOffset != 0)
        name += "-offset-" + std::to_string(common.bufferOffset);
    return name;
}

// ---------------------------------------------------------------- figures and output

double percentile(std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void set_result_tag(const std::string& tag)
{
    gResultTag = tag;
}

void print_result(const std::string& name, double value, const char* unit)
{
    std::printf("RESULT %s %.6g %s\n", tagged(name).c_str(), value, unit);
    std::fflush(stdout);
}

void print_range(const std::string& name, const std::vector<double>& values)
{
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("RANGE %s %.6g %.6g\n", tagged(name).c_str(), *low, *high);
    std::fflush(stdout);
}

int fail(const std::string& what, const std::string& error)
{
    std::fprintf(stderr, "kavlune_bench %s: %s\n", what.c_str(), error.c_str());
    return ftp_client::data_mode_refused() ? EXIT_NOT_SUPPORTED : 1;
}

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
        set_result_tag(common.targets[i].tag);
        print_result(label(name, common), median(rates[i]), "MB/s");
        print_range(label(name, common), rates[i]);
        report_server(name, common, common.targets[i].figures);
    }
    set_result_tag("");
    return 0;
}

Timing run_watching_server(std::vector<Job>& jobs, const Common& common, Target& target, const char* name, int run)
{
    ServerFigures& figures = target.figures;
    process_figures::RssWatch watch(target.serverPid);
    process_figures::CpuWatch cpu(target.serverPid);
    std::optional<double> cpuMs;
    std::optional<double> statBefore;
    std::optional<double> statAfter;
    std::optional<std::uint64_t> sleptBefore;
    std::optional<std::uint64_t> sleptAfter;
    double clientBefore = 0;
    double clientAfter = 0;
    Timing timing = run_together(
        jobs,
        [&] {
            watch.start();
            cpu.start();
            statBefore = process_figures::stat_cpu_ms(target.serverPid);
            sleptBefore = process_figures::voluntary_switches(target.serverPid);
            clientBefore = process_figures::own_cpu_seconds();
        },
        [&] {
            cpuMs = cpu.elapsed_ms();
            statAfter = process_figures::stat_cpu_ms(target.serverPid);
            sleptAfter = process_figures::voluntary_switches(target.serverPid);
            clientAfter = process_figures::own_cpu_seconds();
            watch.finish();
        });
    if (timing.ok && watch.active() && run >= 1) {
        figures.growth.push_back(watch.peak() - watch.before());
        figures.peaks.push_back(watch.peak());
        if (cpuMs)
            figures.cpuMs.push_back(*cpuMs);
        if (statBefore && statAfter)
            figures.statCpuMs.push_back(*statAfter - *statBefore);
        if (sleptBefore && sleptAfter)
            figures.wakeups.push_back(static_cast<double>(*sleptAfter - *sleptBefore));
        figures.clientCpuMs.push_back((clientAfter - clientBefore - watch.own_seconds()) * 1000);
        std::printf("%s%s: server resident set %ld KiB before, %ld KiB at most during, %ld KiB after; CPU %.1f ms\n",
                    label(name, common).c_str(), shown_tag(target).c_str(), watch.before(), watch.peak(),
                    watch.after(), cpuMs.value_or(0));
    }
    return timing;
}

} // namespace kavlune_bench
