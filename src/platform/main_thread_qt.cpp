// Main-thread calls on Qt's event loop. The job queue and the calls that are
// only the queue are both sides' (main_thread_shared.cpp); here an event
// posted to a context object that lives on the main thread makes the main
// thread take the oldest job out and run it. Delayed jobs, which only the
// main thread asks for, are single-shot timers of the same object.
#include "platform/main_thread.h"

#include "platform/main_thread_jobs.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <mutex>

namespace platform {

namespace {

// One event per queued job; each event runs the oldest job.
const QEvent::Type JOB_EVENT = static_cast<QEvent::Type>(QEvent::registerEventType());

// Receives nothing but the job events (the only events of a user type sent
// to it), and looks at none of them before it holds the lock that orders
// them after the thread that made them.
class JobContext final : public QObject {
public:
    explicit JobContext(QObject* parent) : QObject(parent) {}

protected:
    void customEvent(QEvent*) override { main_thread_jobs::run_next(); }
};

// Guarded by main_thread_jobs::mutex().
QObject* gContext = nullptr;

} // namespace

bool main_thread_jobs::enqueue(std::function<void()> job)
{
    QObject* context;
    QEvent* wake;
    {
        std::lock_guard lock(mutex());
        if (gContext == nullptr)
            return false;
        push_locked(std::move(job));
        context = gContext;
        // Made under the lock: the main thread, which frees the event once
        // it has been handled, takes the lock before that.
        wake = new QEvent(JOB_EVENT);
    }
    QCoreApplication::postEvent(context, wake);
    return true;
}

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
    main_thread_jobs::set_main_thread();
    std::lock_guard lock(main_thread_jobs::mutex());
    if (gContext == nullptr)
        gContext = new JobContext(QCoreApplication::instance());
}

void main_thread_after(int delayMs, std::function<void()> job)
{
    require_main_thread(__func__);
    QObject* context;
    {
        std::lock_guard lock(main_thread_jobs::mutex());
        context = gContext;
    }
    if (context == nullptr)
        return;
    QTimer::singleShot(delayMs, context, [job = std::move(job)] {
        if (!main_thread_stopping())
            job();
    });
}

} // namespace platform
