#include "jobs.h"

#include <algorithm>
#include <cstddef>
#include <latch>
#include <thread>

namespace bench_jobs {

using bench_support::Clock;
using bench_support::Seconds;

Timing run_together(std::vector<Job>& jobs, const std::function<void()>& atStart,
                    const std::function<void()>& atEnd)
{
    const std::size_t count = jobs.size();
    std::latch ready(static_cast<std::ptrdiff_t>(count));
    std::latch go(1);
    std::latch worked(static_cast<std::ptrdiff_t>(count));
    std::latch finishing(1);
    std::vector<std::string> errors(count);
    std::vector<Clock::time_point> ends(count);
    std::vector<char> failed(count, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            bool prepared = !jobs[i].prepare || jobs[i].prepare(&errors[i]);
            ready.count_down();
            go.wait();
            const bool done = prepared && jobs[i].work(&errors[i]);
            ends[i] = Clock::now();
            worked.count_down();
            finishing.wait();
            if (!done || (jobs[i].finish && !jobs[i].finish(&errors[i])))
                failed[i] = 1;
        });
    }
    ready.wait();
    if (atStart)
        atStart();
    Clock::time_point start = Clock::now();
    go.count_down();
    worked.wait();
    if (atEnd)
        atEnd();
    finishing.count_down();
    for (std::thread& thread : threads)
        thread.join();
    Timing timing;
    for (std::size_t i = 0; i < count; ++i) {
        if (failed[i] != 0) {
            timing.error = "session " + std::to_string(i + 1) + ": " + errors[i];
            return timing;
        }
    }
    timing.seconds = Seconds(*std::max_element(ends.begin(), ends.end()) - start).count();
    timing.ok = true;
    return timing;
}

} // namespace bench_jobs
