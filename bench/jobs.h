// jobs: sessions of one measurement run at once. Each session's part is a
// Job: an untimed preparation, the timed work, an untimed finish. All jobs
// are prepared, then their timed parts start together, and the time runs
// until the last one has ended.
#pragma once

#include "bench_support.h"

#include <functional>
#include <string>
#include <vector>

namespace bench_jobs {

// One session's part in a measurement: prepare (untimed), then the timed work.
struct Job {
    std::function<bool(std::string*)> prepare;
    std::function<bool(std::string*)> work;
    std::function<bool(std::string*)> finish; // untimed, after the work
};

struct Timing {
    bool ok = false;
    std::string error;
    double seconds = 0;
};

// Prepares every job on a thread of its own, starts their timed parts
// together and measures from the start until the last one has ended.
// atStart runs once everything is prepared, just before the timed parts
// begin; atEnd once they have all ended, before any job's finish (so the
// sessions are still there). The first failing job's error, as
// "session N: ...".
Timing run_together(std::vector<Job>& jobs, const std::function<void()>& atStart = {},
                    const std::function<void()>& atEnd = {});

} // namespace bench_jobs
