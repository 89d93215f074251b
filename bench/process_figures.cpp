#include "process_figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace process_figures {

namespace {

// The fields of /proc/PID/stat that the figures use.
struct StatFields {
    int ppid = 0;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    long long cutime = 0;
    long long cstime = 0;
};

std::optional<StatFields> read_stat(const std::string& path)
{
    std::FILE* stat = std::fopen(path.c_str(), "r");
    if (stat == nullptr)
        return std::nullopt;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // The command name in parentheses may hold anything, spaces and
    // parentheses too; the fields after it are state (3), ppid (4), ...
    // utime (14), stime (15), cutime (16), cstime (17).
    const char* after = read ? std::strrchr(line, ')') : nullptr;
    StatFields fields;
    if (after == nullptr || std::sscanf(after + 1, " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld",
                                        &fields.ppid, &fields.utime, &fields.stime, &fields.cutime,
                                        &fields.cstime) != 5)
        return std::nullopt;
    return fields;
}

} // namespace

std::optional<std::map<long, std::uint64_t>> thread_cpu_ns(int pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr)
        return std::nullopt;
    std::map<long, std::uint64_t> threads;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::FILE* stat = std::fopen((dir + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (stat == nullptr)
            continue;
        unsigned long long ns = 0;
        if (std::fscanf(stat, "%llu", &ns) == 1)
            threads[std::strtol(entry->d_name, nullptr, 10)] = ns;
        std::fclose(stat);
    }
    ::closedir(tasks);
    return threads;
}

std::optional<std::uint64_t> voluntary_switches(int pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr)
        return std::nullopt;
    std::uint64_t total = 0;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::FILE* status = std::fopen((dir + "/" + entry->d_name + "/status").c_str(), "r");
        if (status == nullptr)
            continue;
        char line[256];
        unsigned long long count = 0;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &count) == 1) {
                total += count;
                break;
            }
        }
        std::fclose(status);
    }
    ::closedir(tasks);
    return total;
}

std::optional<std::uint64_t> cpu_ns(int pid)
{
    std::optional<std::map<long, std::uint64_t>> threads = thread_cpu_ns(pid);
    if (!threads)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& [tid, ns] : *threads)
        total += ns;
    return total;
}

std::optional<double> stat_cpu_ms(int pid)
{
    std::optional<StatFields> stat = read_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return static_cast<double>(stat->utime + stat->stime) * 1000.0 / static_cast<double>(ticks > 0 ? ticks : 100);
}

std::optional<std::uint64_t> tree_cpu_ticks(int rootPid)
{
    struct Entry {
        int pid;
        int ppid;
        std::uint64_t ticks;
    };
    std::vector<Entry> entries;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return std::nullopt;
    while (dirent* item = ::readdir(proc)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9')
            continue;
        std::optional<StatFields> stat = read_stat(std::string("/proc/") + item->d_name + "/stat");
        if (!stat)
            continue;
        entries.push_back({std::atoi(item->d_name), stat->ppid,
                           stat->utime + stat->stime +
                               static_cast<std::uint64_t>(std::max<long long>(0, stat->cutime + stat->cstime))});
    }
    ::closedir(proc);
    std::set<int> tree{rootPid};
    bool grew = true;
    bool found = false;
    // Bounded: every pass either adds a process or ends the loop.
    for (std::size_t pass = 0; grew && pass <= entries.size(); ++pass) {
        grew = false;
        for (const Entry& entry : entries) {
            if (entry.pid == rootPid)
                found = true;
            if (tree.count(entry.ppid) != 0 && tree.insert(entry.pid).second)
                grew = true;
        }
    }
    if (!found)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        if (tree.count(entry.pid) != 0)
            total += entry.ticks;
    }
    return total;
}

std::optional<long> rss_kib(int pid)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr)
        return std::nullopt;
    char line[256];
    std::optional<long> rss;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        long value = 0;
        if (std::sscanf(line, "VmRSS: %ld kB", &value) == 1) {
            rss = value;
            break;
        }
    }
    std::fclose(status);
    return rss;
}

double own_cpu_seconds()
{
    rusage usage{};
    (void)::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void RssWatch::start()
{
    if (pid_ <= 0)
        return;
    before_ = rss_kib(pid_).value_or(0);
    peak_ = before_;
    sampler_ = std::thread([this] {
        // Bounded by the owner's lifetime and by a count (an hour of samples).
        for (int i = 0; i < 360000 && !stop_.load(); ++i) {
            long now = rss_kib(pid_).value_or(0);
            long seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        timespec spent{};
        if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent) == 0)
            ownSeconds_ = static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    });
}

void RssWatch::finish()
{
    if (sampler_.joinable()) {
        stop_ = true;
        sampler_.join();
        after_ = rss_kib(pid_).value_or(0);
    }
}

void CpuWatch::start()
{
    if (pid_ > 0)
        before_ = thread_cpu_ns(pid_);
}

std::optional<double> CpuWatch::elapsed_ms() const
{
    if (!before_)
        return std::nullopt;
    std::optional<std::map<long, std::uint64_t>> after = thread_cpu_ns(pid_);
    if (!after)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& [tid, ns] : *after) {
        auto earlier = before_->find(tid);
        const std::uint64_t from = earlier == before_->end() ? 0 : earlier->second;
        total += ns > from ? ns - from : 0;
    }
    return static_cast<double>(total) / 1e6;
}

} // namespace process_figures
