// Threads on pthreads.
#include "platform/thread.h"

#include <ctime>

namespace platform {

bool Thread::start(void (*entry)(int), int argument)
{
    join();
    entry_ = entry;
    argument_ = argument;
    auto trampoline = [](void* self) -> void* {
        auto* thread = static_cast<Thread*>(self);
        thread->entry_(thread->argument_);
        return nullptr;
    };
    started_ = pthread_create(&thread_, nullptr, trampoline, this) == 0;
    return started_;
}

bool Thread::join_for(int timeoutMs)
{
    if (!started_)
        return true;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(thread_, nullptr, &deadline) != 0)
        return false;
    started_ = false;
    return true;
}

void Thread::join()
{
    if (started_) {
        (void)pthread_join(thread_, nullptr);
        started_ = false;
    }
}

} // namespace platform
