// A joinable thread that reports a failed start as a result, not an exception,
// and a worker: a thread kept for one job after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <pthread.h>

namespace platform {

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { join(); }

    // Starts entry(argument) on a new thread; false when it could not start.
    [[nodiscard]] bool start(void (*entry)(int), int argument);
    [[nodiscard]] bool joinable() const { return started_; }
    // Waits for the thread to end; does nothing when none was started.
    void join();

private:
    pthread_t thread_{};
    void (*entry_)(int) = nullptr;
    int argument_ = 0;
    bool started_ = false;
};

// A thread that runs one job at a time and waits for the next in between,
// so that handing it a job costs a wake-up instead of a thread's start and
// end. Its thread starts with the first job and ends with stop() or the
// destructor (once the job in hand has ended).
class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    // Runs entry(argument) on the worker's thread, after the job before it
    // has ended; false when the thread could not be started. The run that
    // starts the thread gives it a stack of stackBytes (0: the system's
    // default, the stack limit of the process, often 8 MiB).
    [[nodiscard]] bool run(void (*entry)(int), int argument, std::size_t stackBytes = 0);
    // Waits until no job is in hand.
    void wait_idle();
    // Waits at most timeoutMs; true when no job is in hand.
    [[nodiscard]] bool wait_idle_for(int timeoutMs);
    // Ends the thread once its job is done and joins it.
    void stop();

private:
    void main_loop();
    std::mutex mutex_;
    std::condition_variable changed_;
    void (*entry_)(int) = nullptr; // the job waiting to run, guarded by mutex_
    int argument_ = 0;
    bool busy_ = false; // a job is waiting or running
    bool stopping_ = false;
    bool started_ = false;
    pthread_t thread_{};
};

} // namespace platform
