// Signal handlers write one byte into a pipe, naming the signal's kind; a
// notifier on the main thread reads the bytes and calls the stop or reload
// routine outside signal context.
#include "platform/stop_signal.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char STOP_BYTE = 's';
constexpr char RELOAD_BYTE = 'h';

int gPipe[2] = {-1, -1};
void (*gOnStop)() = nullptr;
void (*gOnReload)() = nullptr;
// One notifier per application object; it goes with the object.
QPointer<QSocketNotifier> gNotifier;

void on_signal(int signalNumber)
{
    const char byte = signalNumber == SIGHUP ? RELOAD_BYTE : STOP_BYTE;
    (void)!::write(gPipe[1], &byte, 1);
}

void on_pipe_readable()
{
    bool stop = false;
    bool reload = false;
    char bytes[16];
    for (ssize_t count; (count = ::read(gPipe[0], bytes, sizeof bytes)) > 0;) {
        for (ssize_t i = 0; i < count; ++i) {
            stop = stop || bytes[i] == STOP_BYTE;
            reload = reload || bytes[i] == RELOAD_BYTE;
        }
    }
    if (stop) {
        if (gOnStop != nullptr)
            gOnStop();
        return;
    }
    if (reload && gOnReload != nullptr)
        gOnReload();
}

// The pipe and its notifier, made once; false when there is no pipe.
bool watch_pipe()
{
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (gNotifier.isNull()) {
        gNotifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(gNotifier.data(), &QSocketNotifier::activated, on_pipe_readable);
    }
    return true;
}

void handle(int signalNumber)
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

} // namespace

void stop_signal_install(void (*onStop)())
{
    std::signal(SIGPIPE, SIG_IGN);
    gOnStop = onStop;
    if (!watch_pipe())
        return;
    handle(SIGINT);
    handle(SIGTERM);
}

void reload_signal_install(void (*onReload)())
{
    gOnReload = onReload;
    if (!watch_pipe())
        return;
    handle(SIGHUP);
}

} // namespace platform
