// The main thread's job queue and the calls that are only the queue, on both
// sides of the layer. A job goes into a queue under a mutex and the side
// wakes the main thread once for it (main_thread_qt.cpp, win32/
// main_thread_win32.cpp); the main thread takes the oldest job out and runs
// it. The caller of main_thread_call sleeps on a condition variable until its
// job has run or the stop has begun. The job itself travels through the
// mutex, so every hand-off between the threads is one that the standard
// library orders.
#include "platform/main_thread_jobs.h"

#include "platform/main_thread.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

namespace platform {

namespace {

std::thread::id gMainThread;
std::mutex gMutex;
std::condition_variable gChanged;
// Guarded by gMutex.
std::deque<std::function<void()>> gJobs;
bool gStopping = false;

struct CallState {
    bool done = false; // guarded by gMutex
};

} // namespace

namespace main_thread_jobs {

std::mutex& mutex()
{
    return gMutex;
}

void set_main_thread()
{
    gMainThread = std::this_thread::get_id();
}

void push_locked(std::function<void()> job)
{
    gJobs.push_back(std::move(job));
}

void run_next()
{
    std::function<void()> job;
    {
        std::lock_guard lock(gMutex);
        if (gJobs.empty())
            return;
        job = std::move(gJobs.front());
        gJobs.pop_front();
    }
    job();
}

} // namespace main_thread_jobs

using main_thread_jobs::enqueue;

bool on_main_thread()
{
    return std::this_thread::get_id() == gMainThread;
}

void require_main_thread(const char* where)
{
    if (on_main_thread())
        return;
    std::fprintf(stderr, "kavlune-ftpd: %s called off the main thread\n", where != nullptr ? where : "?");
    std::fflush(stderr);
    std::abort();
}

bool main_thread_stopping()
{
    std::lock_guard lock(gMutex);
    return gStopping;
}

void main_thread_post(std::function<void()> job)
{
    if (main_thread_stopping())
        return;
    (void)enqueue([job = std::move(job)] {
        if (!main_thread_stopping())
            job();
    });
}

void main_thread_post_always(std::function<void()> job)
{
    (void)enqueue(std::move(job));
}

bool main_thread_call(std::function<void()> job)
{
    if (on_main_thread()) {
        job();
        return true;
    }
    auto state = std::make_shared<CallState>();
    {
        std::lock_guard lock(gMutex);
        if (gStopping)
            return false;
    }
    const bool queued = enqueue([state, job = std::move(job)] {
        if (main_thread_stopping())
            return;
        job();
        {
            std::lock_guard lock(gMutex);
            state->done = true;
        }
        gChanged.notify_all();
    });
    if (!queued)
        return false;
    std::unique_lock lock(gMutex);
    gChanged.wait(lock, [&] { return state->done || gStopping; });
    return state->done;
}

void main_thread_begin_stop()
{
    {
        std::lock_guard lock(gMutex);
        gStopping = true;
    }
    gChanged.notify_all();
}

void main_thread_end_stop()
{
    std::lock_guard lock(gMutex);
    gStopping = false;
}

} // namespace platform
