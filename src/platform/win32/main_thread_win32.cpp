// Main-thread calls on the Windows message loop. The job queue and the calls
// that are only the queue are both sides' (main_thread_shared.cpp); here a
// message posted to the main thread's hidden window (a message-only window)
// makes the main thread take the oldest job out and run it, as on Linux a
// posted Qt event does. Delayed jobs are window
// timers of the same window; socket notifications (WSAAsyncSelect) arrive at
// it too and go to notify_win32.cpp.
#include "platform/main_thread.h"

#include "platform/main_thread_jobs.h"
#include "platform/win32/main_thread_win32.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr UINT JOB_MESSAGE = WM_APP + 1;
constexpr const wchar_t* WINDOW_CLASS = L"KavluneFtpdMainThread";

DWORD gMainThreadId = 0;
// Guarded by main_thread_jobs::mutex().
HWND gWindow = nullptr;

// Main thread only.
std::map<UINT_PTR, std::function<void()>> gTimers;
UINT_PTR gNextTimer = 1;
void (*gSocketNotify)(std::uintptr_t, std::intptr_t) = nullptr;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case JOB_MESSAGE: main_thread_jobs::run_next(); return 0;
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

} // namespace

bool main_thread_jobs::enqueue(std::function<void()> job)
{
    HWND window;
    {
        std::lock_guard lock(mutex());
        if (gWindow == nullptr)
            return false;
        push_locked(std::move(job));
        window = gWindow;
    }
    // One message per job, each running the oldest.
    (void)::PostMessageW(window, JOB_MESSAGE, 0, 0);
    return true;
}

namespace win32 {

void* main_window_handle()
{
    std::lock_guard lock(main_thread_jobs::mutex());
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
    main_thread_jobs::set_main_thread();
    gMainThreadId = ::GetCurrentThreadId();
    std::lock_guard lock(main_thread_jobs::mutex());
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

void main_thread_after(int delayMs, std::function<void()> job)
{
    require_main_thread(__func__);
    HWND window;
    {
        std::lock_guard lock(main_thread_jobs::mutex());
        window = gWindow;
    }
    if (window == nullptr)
        return;
    const UINT_PTR id = gNextTimer++;
    if (::SetTimer(window, id, delayMs < 0 ? 0u : static_cast<UINT>(delayMs), nullptr) == 0)
        return;
    gTimers.emplace(id, std::move(job));
}

} // namespace platform
