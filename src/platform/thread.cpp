// Threads on pthreads.
#include "platform/thread.h"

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

void Thread::join()
{
    if (started_) {
        (void)pthread_join(thread_, nullptr);
        started_ = false;
    }
}

} // namespace platform
