// process_figures: what a process has spent, read from /proc: the CPU time
// of its threads (schedstat), of the process as the kernel charges it
// (utime + stime of /proc/PID/stat), of it and every process below it (for
// the servers that fork per session), its resident set, and this client's
// own CPU time. RssWatch samples a resident set while work runs; CpuWatch
// takes the CPU time between two moments.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>

namespace process_figures {

// CPU time of each thread of a process so far, in nanoseconds, by thread id.
std::optional<std::map<long, std::uint64_t>> thread_cpu_ns(int pid);

// CPU time of every thread of a process so far, in nanoseconds.
std::optional<std::uint64_t> cpu_ns(int pid);

// How often the threads of a process have gone to sleep so far (the sum of
// voluntary_ctxt_switches of /proc/PID/task/*/status): each is one wait
// that a wake-up ended. Threads that have ended are not counted.
std::optional<std::uint64_t> voluntary_switches(int pid);

// The CPU time a process has been charged so far, utime + stime of
// /proc/PID/stat (every thread, ended ones included), in milliseconds; in
// clock ticks, so good to 10 ms.
std::optional<double> stat_cpu_ms(int pid);

// The CPU time, in clock ticks, that a process and every process below it
// have used: utime + stime + cutime + cstime of each, from /proc/PID/stat
// (a process's own figures cover all its threads, alive or ended; the
// children's figures cover the children it has waited for). Summed over the
// whole tree at one moment, a child's time counts once whether it is still
// running or already reaped.
std::optional<std::uint64_t> tree_cpu_ticks(int rootPid);

// The resident set of a process, in KiB.
std::optional<long> rss_kib(int pid);

// The CPU time this process has used so far (all its threads), in seconds.
double own_cpu_seconds();

// Samples a process's resident set every few milliseconds while it lives.
class RssWatch {
public:
    explicit RssWatch(int pid) : pid_(pid) {}
    ~RssWatch() { finish(); }
    RssWatch(const RssWatch&) = delete;
    RssWatch& operator=(const RssWatch&) = delete;
    // Takes the "before" figure and starts sampling.
    void start();
    // Stops sampling and takes the "after" figure.
    void finish();
    [[nodiscard]] bool active() const { return pid_ > 0; }
    [[nodiscard]] long before() const { return before_; }
    [[nodiscard]] long peak() const { return peak_.load(); }
    [[nodiscard]] long after() const { return after_; }
    // The CPU time the sampling took, in seconds (after finish), which a
    // figure of this client's own CPU time leaves out.
    [[nodiscard]] double own_seconds() const { return ownSeconds_; }

private:
    int pid_;
    long before_ = 0;
    std::atomic<long> peak_{0};
    long after_ = 0;
    double ownSeconds_ = 0;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

// A process's CPU time since a start, in milliseconds: the sum over its
// threads, which does not depend on how long the work waited for a processor
// on a busy machine. Counted thread by thread: a thread that started since
// counts from 0, one that has ended since is not counted (the measurements
// take the end before their sessions quit).
class CpuWatch {
public:
    explicit CpuWatch(int pid) : pid_(pid) {}
    void start();
    [[nodiscard]] std::optional<double> elapsed_ms() const;

private:
    int pid_;
    std::optional<std::map<long, std::uint64_t>> before_;
};

} // namespace process_figures
