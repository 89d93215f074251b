// kavlune_bench: many small downloads one after another in one session, each
// with its own data set-up and a command round trip before it to set the
// set-up against, and their limit: the same client against a plain line
// server that answers with bare codes and sends each file with one sendfile.
#include "kavlune_bench.h"
#include "process_figures.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace kavlune_bench {

namespace {

// What the plain line server of the limit answers: the bare codes.
constexpr ReplyTexts PLAIN_TEXTS{
    .wire = ftp_wire::Dialect::Rfc,
    .banner = "220\r\n",
    .passwordExpected = "331\r\n",
    .loggedIn = "230\r\n",
    .goodBye = "221\r\n",
    .portOk = "200\r\n",
    .eprtOk = "200\r\n",
    .openingData = "150\r\n",
    .transferDone = "226\r\n",
    .typeBinary = "200\r\n",
    .sendsType = true,
    .probeCommand = "NOOP",
};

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
    FtpClient session;
    if (!session.login(account, Deadline::in(30), error))
        return false;
    const std::string probe = std::string(session.texts().probeCommand);
    Reply probeReply;
    if (!session.exchange(probe, Deadline::in(10), &probeReply, error))
        return false;
    // Every probe must bring the reply of the first.
    const Expected sameReply{probeReply.code, probeReply.text};
    Deadline runDeadline = Deadline::in(plan.seconds);
    process_figures::CpuWatch cpu(serverPid);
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
        Reply reply;
        Clock::time_point t0 = Clock::now();
        if (!session.exchange(probe, deadline, &reply, error) || !FtpClient::expect(reply, sameReply, error, probe))
            return false;
        Clock::time_point t1 = Clock::now();
        if (!session.prepare_data(deadline, error))
            return false;
        Clock::time_point t2 = Clock::now();
        std::uint64_t total = 0;
        if (!session.download(name, buffer, deadline, verifyFd.get(), &total, error))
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
        set_result_tag(common.targets[i].tag);
        print_result(label(name, common), median(f.rates), "files/s");
        print_range(label(name, common), f.rates);
        print_result(label(name, common) + ".setup", median(f.setups), "us");
        print_range(label(name, common) + ".setup", f.setups);
        print_result(label(name, common) + ".probe", median(f.probes), "us");
        print_result(label(name, common) + ".file", median(f.files), "us");
        if (!f.cpus.empty())
            print_result(label(name, common) + ".cpu", median(f.cpus), "us");
    }
    set_result_tag("");
    return 0;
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

} // namespace

// Many small downloads (--count of prefix000, prefix001 ...) in one session,
// each run against every target in turn.
int measure_retr_files(const Options& options)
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

// The limit of many small downloads: the same client against the plain line
// server, on the server's processors.
int measure_limit_retr_files(const Options& options)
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
    LimitServer server([&root](Fd client) {
        set_no_delay(client.get());
        serve_plain_session(std::move(client), root);
    });
    if (!server.start(&error))
        return fail("limit-retr-files", error);
    common.account.port = server.port();
    common.account.texts = &PLAIN_TEXTS;
    Target plain;
    plain.account = common.account;
    common.targets = {plain};
    const std::string name = common.account.dataMode == DataMode::Pasv ? "limit-retr-files-pasv" : "limit-retr-files";
    return report_small_files(name, common, plan);
}

} // namespace kavlune_bench
