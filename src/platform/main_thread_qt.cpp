// Main-thread calls on Qt's event loop. A job goes into a queue of our own,
// under a mutex, and an event posted to a context object that lives on the
// main thread makes the main thread take the oldest job out and run it; the
// caller of main_thread_call sleeps on a condition variable until its job has
// run or the stop has begun. The job itself travels through the mutex, not
// through Qt's event queue, so every hand-off between the threads is one that
// the standard library orders (and that ThreadSanitizer, which does not see
// into Qt, can check). Delayed jobs, which only the main thread asks for, are
// single-shot timers of the same object.
#include "platform/main_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// One event per queued job; each event runs the oldest job.
const QEvent::Type JOB_EVENT = static_cast<QEvent::Type>(QEvent::registerEventType());

void run_next_job();

// Receives nothing but the job events (the only events of a user type sent
// to it), and looks at none of them before it holds the lock that orders
// them after the thread that made them.
class JobContext final : public QObject {
public:
    explicit JobContext(QObject* parent) : QObject(parent) {}

protected:
    void customEvent(QEvent*) override { run_next_job(); }
};

std::thread::id gMainThread;
std::mutex gMutex;
std::condition_variable gChanged;
// Guarded by gMutex.
QObject* gContext = nullptr;
std::deque<std::function<void()>> gJobs;
bool gStopping = false;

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

// Queues a job for the main thread; false when there is no main thread to run it.
bool enqueue(std::function<void()> job)
{
    QObject* context;
    QEvent* wake;
    {
        std::lock_guard lock(gMutex);
        if (gContext == nullptr)
            return false;
        gJobs.push_back(std::move(job));
        context = gContext;
        // Made under the lock: the main thread, which frees the event once
        // it has been handled, takes the lock before that.
        wake = new QEvent(JOB_EVENT);
    }
    QCoreApplication::postEvent(context, wake);
    return true;
}

} // namespace

MainLoop::MainLoop(int& argc, char** argv) : application_(new QCoreApplication(argc, argv)) {}

MainLoop::~MainLoop()
{
    delete static_cast<QCoreApplication*>(application_);
}

int MainLoop::run()
{
    return QCoreApplication::exec();
}

void main_loop_quit(int code)
{
    QCoreApplication::exit(code);
}

void main_thread_init()
{
    gMainThread = std::this_thread::get_id();
    std::lock_guard lock(gMutex);
    if (gContext == nullptr)
        gContext = new JobContext(QCoreApplication::instance());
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
    QObject* context;
    {
        std::lock_guard lock(gMutex);
        context = gContext;
    }
    if (context == nullptr)
        return;
    QTimer::singleShot(delayMs, context, [job = std::move(job)] {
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
