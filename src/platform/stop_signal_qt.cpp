// Signal handlers write one byte into a pipe; a notifier on the main thread
// reads it and calls the stop routine outside signal context.
#include "platform/stop_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int gPipe[2] = {-1, -1};
void (*gOnStop)() = nullptr;

void on_signal(int)
{
    const char byte = 1;
    (void)!::write(gPipe[1], &byte, 1);
}

} // namespace

void stop_signal_install(void (*onStop)())
{
    std::signal(SIGPIPE, SIG_IGN);
    gOnStop = onStop;
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char bytes[16];
        while (::read(gPipe[0], bytes, sizeof bytes) > 0) {
        }
        if (gOnStop != nullptr)
            gOnStop();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace platform
