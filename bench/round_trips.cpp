// kavlune_bench: command round trips after login, each sent when the previous
// reply has come, in one session or several at once, or in turns against two
// or three servers; and their limit, the same client against a thread that
// echoes the line back.
#include "kavlune_bench.h"
#include "process_figures.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <thread>

namespace kavlune_bench {

namespace {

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
    process_figures::CpuWatch cpu(serverPid);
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
        std::vector<FtpClient> sessions(count);
        std::vector<std::string> lines(count), replies(count);
        std::string error;
        for (std::size_t i = 0; i < count; ++i) {
            const Target& target = common.targets[i];
            Deadline deadline = Deadline::in(30);
            lines[i] = target.command + std::string(LINE_END);
            // One exchange outside the timing shows what the command answers.
            Reply reply;
            if (!sessions[i].login(target.account, deadline, &error) ||
                !sessions[i].exchange(target.command, deadline, &reply, &error))
                return fail(name + shown_tag(target), which + ": " + error);
            replies[i] = reply.text;
            RoundTrips warm;
            if (!round_trips(sessions[i].control(), lines[i], sessions[i].line_end(), replies[i], plan.warmUp, 0,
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
                process_figures::CpuWatch cpu(common.targets[i].serverPid);
                cpu.start();
                if (!round_trips(sessions[i].control(), lines[i], sessions[i].line_end(), replies[i], turn, 0,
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
        set_result_tag(common.targets[i].tag);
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
    set_result_tag("");
    return 0;
}

} // namespace

// Round trips of one command after login (PWD unless --command names
// another; the figures are named after the command: pwd-rtt, noop-rtt ...).
// With two or three servers (--port2, --port3), round_trips_in_turns.
int measure_pwd_rtt(const Options& options)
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
    const std::string_view end = ftp_wire::line_end(common.account.texts->wire);
    // The reply every round trip must bring; taken from the first one when not given.
    const std::string given = options.text("reply");
    std::string wanted;
    if (!given.empty())
        wanted = given + std::string(end);

    auto once = [&](int, RoundTripRun* run, std::string* err) {
        std::vector<FtpClient> ftp(static_cast<std::size_t>(common.sessions));
        std::vector<std::string> expected(static_cast<std::size_t>(common.sessions), wanted);
        auto prepare = [&](int i, RoundTrips*, std::string* e) {
            FtpClient& session = ftp[static_cast<std::size_t>(i)];
            Deadline deadline = Deadline::in(30);
            std::string& want = expected[static_cast<std::size_t>(i)];
            if (!session.login(common.account, deadline, e))
                return false;
            if (want.empty()) {
                // One exchange outside the timing shows what the command answers.
                Reply reply;
                if (!session.exchange(command, deadline, &reply, e))
                    return false;
                want = reply.text;
            }
            return true;
        };
        auto work = [&](int i, RoundTrips* result, std::string* e) {
            FtpClient& session = ftp[static_cast<std::size_t>(i)];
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
int measure_limit_echo(const Options& options)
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


} // namespace kavlune_bench
