// Ctrl+C, Ctrl+Break and the console's closing, turned into the stop on the
// main thread. Windows calls the handler on a thread of its own; the stop is
// posted to the main thread. For a console that is being closed (or a
// logoff or shutdown) Windows ends the process as soon as the handler
// returns, so the handler waits there until the stop has run, a few seconds
// at most. There is no SIGHUP: a service's reload comes from the service
// control manager's "param change" (service_control_win32.cpp), which runs
// the same reload routine, as its stop runs the same stop.
#include "platform/stop_signal.h"

#include "platform/win32/stop_signal_win32.h"

#include "platform/main_thread.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

// Windows gives a closing console's handler about five seconds.
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(4500);

void (*gOnStop)() = nullptr;
void (*gOnReload)() = nullptr;
std::mutex gMutex;
std::condition_variable gStopped;
bool gStopDone = false; // guarded by gMutex
bool gStopPosted = false; // guarded by gMutex

// Posts the stop to the main thread, once.
void post_stop()
{
    bool post = false;
    {
        std::lock_guard lock(gMutex);
        post = !gStopPosted;
        gStopPosted = true;
    }
    if (post) {
        main_thread_post_always([] {
            if (gOnStop != nullptr)
                gOnStop();
            {
                std::lock_guard lock(gMutex);
                gStopDone = true;
            }
            gStopped.notify_all();
        });
    }
}

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
    }
    post_stop();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        std::unique_lock lock(gMutex);
        (void)gStopped.wait_for(lock, CLOSE_WAIT, [] { return gStopDone; });
    }
    return TRUE;
}

} // namespace

void stop_signal_install(void (*onStop)())
{
    gOnStop = onStop;
    {
        std::lock_guard lock(gMutex);
        gStopDone = false;
        gStopPosted = false;
    }
    (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void reload_signal_install(void (*onReload)())
{
    // For the service control manager's "param change"; a console has
    // nothing that asks for a reload.
    gOnReload = onReload;
}

namespace win32 {

void stop_request()
{
    post_stop();
}

void reload_request()
{
    main_thread_post_always([] {
        bool stopping = false;
        {
            std::lock_guard lock(gMutex);
            stopping = gStopPosted;
        }
        // A stop asked for together with a reload wins: the reload is not run.
        if (!stopping && gOnReload != nullptr)
            gOnReload();
    });
}

} // namespace win32

} // namespace platform
