// Main-thread calls on Qt's event loop: a job is queued to a context object
// that lives on the main thread, and the caller sleeps on a condition
// variable until the job has run or the stop has begun. Delayed jobs are
// single-shot timers of the same object.
#include "platform/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <cassert>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

QObject* gContext = nullptr;
std::thread::id gMainThread;
std::mutex gMutex;
std::condition_variable gChanged;
bool gStopping = false;

struct CallState {
    bool done = false;
};

} // namespace

void main_thread_init()
{
    gMainThread = std::this_thread::get_id();
    if (gContext == nullptr)
        gContext = new QObject(QCoreApplication::instance());
}

bool on_main_thread()
{
    return std::this_thread::get_id() == gMainThread;
}

bool main_thread_stopping()
{
    std::lock_guard lock(gMutex);
    return gStopping;
}

void main_thread_post(std::function<void()> job)
{
    if (gContext == nullptr || main_thread_stopping())
        return;
    QMetaObject::invokeMethod(
        gContext,
        [job = std::move(job)] {
            if (!main_thread_stopping())
                job();
        },
        Qt::QueuedConnection);
}

void main_thread_after(int delayMs, std::function<void()> job)
{
    assert(on_main_thread());
    if (gContext == nullptr)
        return;
    QTimer::singleShot(delayMs, gContext, [job = std::move(job)] {
        if (!main_thread_stopping())
            job();
    });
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
        if (gStopping || gContext == nullptr)
            return false;
    }
    QMetaObject::invokeMethod(
        gContext,
        [state, job = std::move(job)] {
            if (main_thread_stopping())
                return;
            job();
            {
                std::lock_guard lock(gMutex);
                state->done = true;
            }
            gChanged.notify_all();
        },
        Qt::QueuedConnection);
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
