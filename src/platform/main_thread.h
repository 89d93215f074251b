// Running work on the main thread, which owns the event loop, the notifier
// registrations and the operator's view.
//
// main_thread_call runs a job on the main thread and waits for it; post and
// after queue one and return. Called on
// the main thread it runs the job directly (a queued call to one's own thread
// would never return). Once the stop has begun it returns at once, without
// the job, so that no thread can hold up shutdown by waiting for the main
// thread while the main thread waits for it. A job owns everything it uses:
// a caller that has given up waiting leaves nothing behind it can touch.
#pragma once

#include <functional>

namespace platform {

// The event loop of a main thread that has no window of its own (the
// console): made first, before main_thread_init, and run until
// main_loop_quit. On Linux it is Qt's application object; on Windows the
// thread's message loop.
class MainLoop {
public:
    MainLoop(int& argc, char** argv);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;
    // Runs the loop until main_loop_quit; the code it was given.
    [[nodiscard]] int run();

private:
    void* application_ = nullptr;
};
// Ends the loop that run is running, with code (main thread).
void main_loop_quit(int code);

// Called once on the main thread, after the application object exists.
void main_thread_init();
[[nodiscard]] bool on_main_thread();
// Guards code that belongs to the main thread (the window, the log list, the
// notifier registrations): called on any other thread it prints one line
// naming where to standard error and aborts. Checked in every build.
void require_main_thread(const char* where);
// True when the job ran to its end.
bool main_thread_call(std::function<void()> job);
// Queues a job for the main thread and returns at once.
void main_thread_post(std::function<void()> job);
// Queues a job that runs even once the stop has begun, for a job that must
// not be skipped (one that resets what it was posted for) and touches only
// what the main thread owns.
void main_thread_post_always(std::function<void()> job);
// Runs a job on the main thread once delayMs have passed, unless the stop has
// begun by then (main thread).
void main_thread_after(int delayMs, std::function<void()> job);
// From here on main_thread_call returns at once, and callers already waiting
// are released.
void main_thread_begin_stop();
[[nodiscard]] bool main_thread_stopping();
// Clears the stop state, for a server started again in the same process.
void main_thread_end_stop();

} // namespace platform
