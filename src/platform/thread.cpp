// Threads on pthreads.
#include "platform/thread.h"

#include <chrono>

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

bool Worker::run(void (*entry)(int), int argument, std::size_t stackBytes)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (!started_) {
        stopping_ = false;
        auto trampoline = [](void* self) -> void* {
            static_cast<Worker*>(self)->main_loop();
            return nullptr;
        };
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0)
            return false;
        const bool sized = stackBytes == 0 || pthread_attr_setstacksize(&attributes, stackBytes) == 0;
        started_ = sized && pthread_create(&thread_, &attributes, trampoline, this) == 0;
        (void)pthread_attr_destroy(&attributes);
        if (!started_)
            return false;
    }
    entry_ = entry;
    argument_ = argument;
    busy_ = true;
    changed_.notify_all();
    return true;
}

void Worker::main_loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return entry_ != nullptr || stopping_; });
        if (entry_ == nullptr)
            return;
        void (*entry)(int) = entry_;
        const int argument = argument_;
        entry_ = nullptr;
        lock.unlock();
        entry(argument);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void Worker::wait_idle()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

bool Worker::wait_idle_for(int timeoutMs)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !busy_; });
}

void Worker::stop()
{
    {
        std::unique_lock lock(mutex_);
        if (!started_)
            return;
        changed_.wait(lock, [this] { return !busy_; });
        stopping_ = true;
        changed_.notify_all();
    }
    (void)pthread_join(thread_, nullptr);
    std::lock_guard lock(mutex_);
    started_ = false;
    stopping_ = false;
}

} // namespace platform
