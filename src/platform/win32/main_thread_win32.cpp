// Main-thread calls on the Windows message loop. A job goes into a queue of
// our own, under a mutex; a message posted to the main thread's hidden
// window (a message-only window) makes the main thread take the oldest job
// out and run it, as on Linux a posted Qt event does. Delayed jobs are window
// timers of the same window; socket notifications (WSAAsyncSelect) arrive at
// it too and go to notify_win32.cpp.
#include "platform/main_thread.h"

#include "platform/win32/main_thread_win32.h"

#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr UINT JOB_MESSAGE = WM_APP + 1;
constexpr const wchar_t* WINDOW_CLASS = L"KavluneFtpdMainThread";

std::thread::id gMainThread;
DWORD gMainThreadId = 0;
std::mutex gMutex;
std::condition_variable gChanged;
// Guarded by gMutex.
HWND gWindow = nullptr;
std::deque<std::function<void()>> gJobs;
bool gStopping = false;

// Main thread only.
std::map<UINT_PTR, std::function<void()>> gTimers;
UINT_PTR gNextTimer = 1;
void (*gSocketNotify)(std::uintptr_t, std::intptr_t) = nullptr;

struct CallState {
    bool done = false; // guarded by gMutex
};

void run_next_job()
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

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case JOB_MESSAGE: run_next_job(); return 0;
    case win32::SOCKET_NOTIFY_MESSAGE:
        if (gSocketNotify != nullptr)
            gSocketNotify(static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam));
        return 0;
    case WM_TIMER: {
        (void)::KillTimer(window, wParam);
        auto found = gTimers.find(wParam);
        if (found == gTimers.end())
            return 0;
        std::function<void()> job = std::move(found->second);
        gTimers.erase(found);
        if (!main_thread_stopping())
            job();
        return 0;
    }
    default: return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// Queues a job for the main thread; false when there is no main thread to run it.
bool enqueue(std::function<void()> job)
{
    HWND window;
    {
        std::lock_guard lock(gMutex);
        if (gWindow == nullptr)
            return false;
        gJobs.push_back(std::move(job));
        window = gWindow;
    }
    // One message per job, each running the oldest.
    (void)::PostMessageW(window, JOB_MESSAGE, 0, 0);
    return true;
}

} // namespace

namespace win32 {

void* main_window_handle()
{
    std::lock_guard lock(gMutex);
    return gWindow;
}

void set_socket_notify_handler(void (*handler)(std::uintptr_t, std::intptr_t))
{
    gSocketNotify = handler;
}

} // namespace win32

MainLoop::MainLoop(int&, char**) {}

MainLoop::~MainLoop() = default;

int MainLoop::run()
{
    MSG message{};
    for (;;) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0)
            return static_cast<int>(message.wParam);
        if (got < 0)
            return 1;
        (void)::TranslateMessage(&message);
        (void)::DispatchMessageW(&message);
    }
}

void main_loop_quit(int code)
{
    (void)::PostThreadMessageW(gMainThreadId, WM_QUIT, static_cast<WPARAM>(code), 0);
}

void main_thread_init()
{
    gMainThread = std::this_thread::get_id();
    gMainThreadId = ::GetCurrentThreadId();
    std::lock_guard lock(gMutex);
    if (gWindow != nullptr)
        return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = window_proc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = WINDOW_CLASS;
    (void)::RegisterClassExW(&windowClass);
    gWindow = ::CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
    if (gWindow == nullptr) {
        std::fprintf(stderr, "kavlune-ftpd: the main thread's message window cannot be made (error %lu)\n",
                     ::GetLastError());
        std::fflush(stderr);
        std::abort();
    }
}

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

void main_thread_after(int delayMs, std::function<void()> job)
{
    require_main_thread(__func__);
    HWND window;
    {
        std::lock_guard lock(gMutex);
        window = gWindow;
    }
    if (window == nullptr)
        return;
    const UINT_PTR id = gNextTimer++;
    if (::SetTimer(window, id, delayMs < 0 ? 0u : static_cast<UINT>(delayMs), nullptr) == 0)
        return;
    gTimers.emplace(id, std::move(job));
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
