// kavlune_bench: the soak's phases (bench/soak.sh): many short sessions,
// abrupt ends, five full-rate transfers beside refused clients, and silent
// clients that only the server's timeouts release; and the wait until every
// slot is free again, which follows each phase. Each checks what the server
// answers, byte for byte in the classic dialect, and fails at the first
// wrong answer; every loop is bounded by a count and a deadline.
#include "kavlune_bench.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <thread>

namespace kavlune_bench {

namespace {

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

// The soak's sessions speak the classic dialect and set up data connections
// with PORT, whatever --dialect and --data say.
Account soak_account(const Common& common)
{
    Account account = common.account;
    account.texts = &CLASSIC_TEXTS;
    account.dataMode = DataMode::Port;
    return account;
}

bool is_refusal(const std::string& error)
{
    return error.find(printable(REPLY_TOO_MANY_USERS)) != std::string::npos;
}

// Opens a session, waiting while every slot is still held by sessions that
// are ending (the server answers 410 then); *busy counts those answers.
bool open_when_free(FtpClient& session, const Account& account, const Deadline& deadline, long long* busy,
                    std::string* error)
{
    for (;;) {
        session = FtpClient();
        if (session.open(account, deadline, error))
            return true;
        if (!is_refusal(*error) || deadline.passed())
            return false;
        ++*busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool login_when_free(FtpClient& session, const Account& account, const Deadline& deadline, long long* busy,
                     std::string* error)
{
    return open_when_free(session, account, deadline, busy, error) && session.log_in(account, deadline, error);
}

// A client beyond the five: the server answers 410 and closes.
bool refused(std::uint16_t port, const Deadline& deadline, std::string* error)
{
    std::lock_guard oneAtATime(ftp_client::connect_lock());
    Fd fd = connect_loopback(port, error);
    if (!fd.valid())
        return false;
    LineConnection conn(std::move(fd));
    Reply reply;
    return conn.read_reply(ftp_wire::Dialect::Classic, deadline, &reply, error) &&
           FtpClient::expect(reply, {410, REPLY_TOO_MANY_USERS}, error) && conn.read_close(deadline, error);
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

} // namespace

// Connect, banner, QUIT, 221, the server's close: count times.
int soak_connect(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("soak-connect", error);
    const Account account = soak_account(common);
    const SoakPlan plan = read_soak_plan(options, 10000, 300);
    const Clock::time_point start = Clock::now();
    const Deadline deadline = Deadline::in(plan.seconds);
    long long done = 0;
    long long busy = 0;
    for (; done < plan.count && !deadline.passed(); ++done) {
        FtpClient session;
        const Deadline each = Deadline::in(10);
        if (!open_when_free(session, account, each, &busy, &error) || !session.quit(each, &error))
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
    const Account account = soak_account(common);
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
        FtpClient session;
        bool ok = true;
        if (kind == 0) {
            Fd fd = connect_loopback(account.port, &error);
            ok = fd.valid();
            reset_close(fd);
        } else if (kind == 1) {
            ok = open_when_free(session, account, each, &busy, &error) &&
                 session.send_line("USER " + account.user, &error);
            session.reset();
        } else {
            ok = login_when_free(session, account, each, &busy, &error) &&
                 session.prepare_data(each, &error);
            Fd data;
            if (ok && kind == 2) {
                data = session.start_transfer("RETR " + name, each, &error);
                ok = data.valid();
                // Some of the file, then the reset.
                ssize_t got = ok ? ::recv(data.get(), buffer, sizeof buffer, 0) : 0;
                if (ok && got <= 0) {
                    error = "no bytes of the file arrived";
                    ok = false;
                }
            } else if (ok) {
                data = session.start_transfer("STOR abort-" + std::to_string(done) + ".bin", each, &error);
                ok = data.valid() && send_all(data.get(), upload, &error);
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
    const Account account = soak_account(common);
    const std::string name = options.text("name");
    const auto size = static_cast<std::uint64_t>(options.number("size", 0));
    const int rounds = static_cast<int>(std::clamp<long long>(options.number("rounds", 3), 1, 100));
    if (name.empty() || size == 0)
        return fail("soak-full", "--name and --size are required");
    for (int round = 1; round <= rounds; ++round) {
        std::vector<FtpClient> ftp(MAX_PARALLEL);
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        std::vector<std::uint64_t> received(MAX_PARALLEL, 0);
        std::vector<Job> jobs;
        std::atomic<bool> transfersOver{false};
        RetrPlan plan{&common, &account, &name, size};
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
                        if (!refused(account.port, Deadline::in(10), &refusalError))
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
        for (FtpClient& session : ftp) {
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
    const Account account = soak_account(common);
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

    std::vector<FtpClient> five(MAX_PARALLEL);
    std::vector<Fd> data(MAX_PARALLEL);
    std::vector<Clock::time_point> silentFrom(MAX_PARALLEL);
    long long busy = 0;
    for (std::size_t i = 0; i < MAX_PARALLEL; ++i) {
        Deadline deadline = Deadline::in(30);
        bool ok = mode == "login" ? open_when_free(five[i], account, deadline, &busy, &error)
                                  : login_when_free(five[i], account, deadline, &busy, &error);
        if (ok && mode == "data") {
            if (five[i].prepare_data(deadline, &error))
                data[i] = five[i].start_transfer("RETR " + name, deadline, &error);
            ok = data[i].valid();
        }
        if (!ok)
            return fail("soak-silent", "client " + std::to_string(i + 1) + ": " + error);
        silentFrom[i] = Clock::now();
    }
    if (!refused(account.port, Deadline::in(10), &error))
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
                Reply reply;
                if (!five[i].read_reply(after(from, timeout + MARGIN), &reply, &errors[i]) ||
                    !FtpClient::expect(reply, {426, REPLY_TRANSFER_ABORTED}, &errors[i]))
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
    const Account account = soak_account(common);
    const Deadline deadline =
        Deadline::in(std::clamp<double>(static_cast<double>(options.number("seconds", 20)), 1, 600));
    const Clock::time_point start = Clock::now();
    int tries = 0;
    while (!deadline.passed()) {
        ++tries;
        std::vector<FtpClient> five(MAX_PARALLEL);
        bool all = true;
        for (FtpClient& session : five) {
            if (!session.open(account, Deadline::in(10), &error)) {
                all = false;
                break;
            }
        }
        if (all) {
            if (!refused(account.port, Deadline::in(10), &error))
                return fail("soak-slots", "a sixth client: " + error);
            for (FtpClient& session : five) {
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


} // namespace kavlune_bench
