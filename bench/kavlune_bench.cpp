// kavlune_bench: loopback measurements of a running kavlune-ftpd, and of the
// machine's own limits for the same work, made with the same client code so
// that the ratio between the two shows what the server itself costs.
//
// The FTP side is the client of ftp_client.h, which checks every reply byte
// for byte against this server's texts. In the classic dialect it reads
// replies up to LF CR and moves data in active mode only: it listens on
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
//
// This file holds the entry and the helpers run.sh uses; kavlune_bench.h
// names the file of every measurement.
#include "kavlune_bench.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace kavlune_bench {

namespace {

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
    Account account;
    account.port = static_cast<std::uint16_t>(options.number("port", 0));
    account.texts = options.text("dialect") == "standard" ? &STANDARD_TEXTS : &CLASSIC_TEXTS;
    const double seconds = std::clamp<double>(static_cast<double>(options.number("seconds", 10)), 1, 120);
    std::string error;
    return ftp_client::wait_until_ready(account, seconds, &error) ? 0 : fail("wait-ready", error);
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
                 "2 or 3 and by default the first server's: retr, stor, retr-files, pwd-rtt and\n"
                 "connect-rate then give the servers their runs in turns and tag each figure :a, :b\n"
                 "or :c; --proxy 1|2 (--proxy2, --proxy3, not inherited) begins each control\n"
                 "connection with a PROXY header of that version, as a balancer in front would;\n"
                 "--user2 with the same port makes the second target an account of one server;\n"
                 "--client-rate BYTES keeps that target's transfers to a rate on the client's side;\n"
                 "transfers also report .wakeups, how often the server's threads slept, and\n"
                 ".client-cpu, this client's CPU time meanwhile):\n"
                 "  retr          --name N --size BYTES [--sessions K] [--verify FILE]\n"
                 "  parallel-retr the same as retr --sessions 5\n"
                 "  stor          --source FILE --root DIR [--name N] [--sessions K]\n"
                 "  retr-files    --size BYTES of each file [--prefix small-] [--files 100]\n"
                 "                [--count 2000 per run] [--seconds S] [--verify-dir DIR]\n"
                 "                downloads prefix000, prefix001 ... one after another\n"
                 "  pwd-rtt       [--command PWD] [--reply TEXT] [--count N] [--seconds S] [--sessions K]\n"
                 "                with --port2 (and --port3): one session per server, in turns of\n"
                 "                --turn 200 round trips; --command2, --dialect2 ... per server\n"
                 "  connect-rate  [--count N] [--seconds S] [--login 1: USER and PASS, as login-rate]\n"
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
                 "EPRT, PASV or EPSV (it answered 500, 502 or 504)\n",
                 DEFAULT_RECEIVE_BLOCK);
}

} // namespace

} // namespace kavlune_bench

int main(int argc, char** argv)
{
    using namespace kavlune_bench;
    Options options;
    if (std::optional<int> status = start_command(argc, argv, "kavlune_bench", print_usage, &options))
        return *status;
    if (options.has("server-cpus") && !set_server_cpus(options.text("server-cpus"))) {
        std::fprintf(stderr, "kavlune_bench: --server-cpus wants a list such as 0-6\n");
        return 2;
    }
    const Commands commands{
        {"retr", measure_retr},
        {"parallel-retr", measure_parallel_retr},
        {"retr-files", measure_retr_files},
        {"limit-retr-files", measure_limit_retr_files},
        {"stor", measure_stor},
        {"pwd-rtt", measure_pwd_rtt},
        {"connect-rate", measure_connect_rate},
        {"idle-cpu", measure_idle_cpu},
        {"limit-sendfile", measure_limit_sendfile},
        {"limit-receive-write", measure_limit_receive_write},
        {"limit-echo", measure_limit_echo},
        {"limit-connect", measure_limit_connect},
        {"free-port", print_free_port},
        {"wait-ready", wait_ready},
        {"soak-connect", soak_connect},
        {"soak-abort", soak_abort},
        {"soak-full", soak_full},
        {"soak-silent", soak_silent},
        {"soak-slots", soak_slots},
    };
    return run_command(commands, argv[1], "kavlune_bench", print_usage, options);
}
