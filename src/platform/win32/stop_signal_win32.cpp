// Ctrl+C, Ctrl+Break and the console's closing, turned into the stop on the
// main thread. Windows calls the handler on a thread of its own; the stop is
// posted to the main thread. For a console that is being closed (or a
// logoff or shutdown) Windows ends the process as soon as the handler
// returns, so the handler waits there until the stop has run, a few seconds
// at most. There is no SIGHUP: a service's reload comes from the service
// control manager, which calls the same reload routine.
#include "platform/stop_signal.h"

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
    // Kept for the service control manager's "param change"; a console has
    // nothing that asks for a reload.
    gOnReload = onReload;
    (void)gOnReload;
}

} // namespace platform
