// The main thread's job queue, which both sides of the layer share
// (main_thread_jobs.cpp): the jobs, the stop state and the calls of
// main_thread.h that are nothing but the queue. Each side keeps only how the
// main thread is woken for a queued job (a posted Qt event, a window
// message), its loop and its delayed jobs. For the layer's own files only.
#pragma once

#include <functional>
#include <mutex>

namespace platform::main_thread_jobs {

// Guards the queue, the stop state and what each side keeps of the main
// thread's receiver (the Qt context object, the hidden window).
[[nodiscard]] std::mutex& mutex();
// Records the calling thread as the main thread (main_thread_init).
void set_main_thread();
// Queues a job, with mutex() held; the side then wakes the main thread once.
void push_locked(std::function<void()> job);
// Takes the oldest job out and runs it, if there is one (main thread, once
// per wake).
void run_next();

// Each side's own: queues a job and wakes the main thread; false when there
// is no main thread to run it.
bool enqueue(std::function<void()> job);

} // namespace platform::main_thread_jobs
