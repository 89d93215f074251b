// A joinable thread that reports a failed start as a result, not an exception.
#pragma once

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
    // Waits at most timeoutMs for the thread to end; true when it has ended
    // (or none was started).
    [[nodiscard]] bool join_for(int timeoutMs);

private:
    pthread_t thread_{};
    void (*entry_)(int) = nullptr;
    int argument_ = 0;
    bool started_ = false;
};

} // namespace platform
