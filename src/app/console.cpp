// Console mode. Standard output carries the activity log, one line per log
// line; a reply's closing LF CR is not printed and control bytes are shown
// escaped. Error boxes become one line on standard error and do not wait.
//
// Both go through one bounded queue in their order, emptied by a writer
// thread of the console's own, so that output nobody reads (a pipe that is
// not drained, a terminal paused with Ctrl-S) never holds up a session or
// the main thread. A line that finds the queue full is dropped and counted;
// once output moves again, one line on standard output says how many were
// dropped, where they would have been. At the stop the queue is written out,
// waiting for it only so long.
//
// This is the mode a service manager runs: it hears when the listener is up
// and when the stop begins, and SIGHUP reloads the accounts.
#include "app/console.h"

#include "app/service.h"

#include "log/log.h"
#include "platform/main_thread.h"
#include "platform/stop_signal.h"
#include "platform/ui.h"

#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct QueuedLine {
    std::string text; // with its closing line feed
    int fd;           // STDOUT_FILENO or STDERR_FILENO
    // Lines dropped just before this one, reported ahead of it.
    std::uint64_t droppedBefore;
};

// The queue and its writer. Session threads may still be logging while the
// process ends, so it is never destroyed.
struct ConsoleOutput {
    std::mutex mutex;
    std::condition_variable queued;  // the writer waits here for work
    std::condition_variable drained; // console_output_finish waits here
    std::deque<QueuedLine> lines;
    std::size_t bytes = 0;
    // Dropped since the last line that found room.
    std::uint64_t dropped = 0;
    bool running = false;
    bool finishing = false;
    bool writerDone = false;
    std::thread writer;
};

ConsoleOutput& output()
{
    static auto* shared = new ConsoleOutput;
    return *shared;
}

// Hands all of data to fd, waiting as long as the reader takes. A reader
// that has gone away (EPIPE) loses the rest.
void write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Output inherited in non-blocking mode: wait until it takes more.
            pollfd entry{fd, POLLOUT, 0};
            (void)::poll(&entry, 1, -1);
            continue;
        }
        return;
    }
}

std::string dropped_notice(std::uint64_t count)
{
    char text[96];
    std::snprintf(text, sizeof text, CONSOLE_DROPPED_NOTICE, static_cast<unsigned long long>(count),
                  count == 1 ? "line" : "lines");
    return std::string(text) + "\n";
}

// Writes a batch in its order, each run of lines for the same descriptor in
// one call.
void write_batch(const std::deque<QueuedLine>& batch)
{
    std::string run;
    int runFd = STDOUT_FILENO;
    auto flush = [&] {
        write_all(runFd, run.data(), run.size());
        run.clear();
    };
    for (const QueuedLine& line : batch) {
        if (line.droppedBefore > 0) {
            if (runFd != STDOUT_FILENO)
                flush();
            runFd = STDOUT_FILENO;
            run += dropped_notice(line.droppedBefore);
        }
        if (line.fd != runFd) {
            flush();
            runFd = line.fd;
        }
        run += line.text;
    }
    flush();
}

void writer_main(ConsoleOutput* out)
{
    std::unique_lock lock(out->mutex);
    for (;;) {
        out->queued.wait(lock, [out] { return !out->lines.empty() || out->dropped > 0 || out->finishing; });
        if (out->lines.empty() && out->dropped == 0)
            break; // finishing, and everything is written
        std::deque<QueuedLine> batch;
        batch.swap(out->lines);
        out->bytes = 0;
        // Drops after the last queued line are reported once the queue is
        // empty; a line queued later carries them itself.
        std::uint64_t trailing = 0;
        if (batch.empty()) {
            trailing = out->dropped;
            out->dropped = 0;
        }
        lock.unlock();
        write_batch(batch);
        if (trailing > 0) {
            const std::string notice = dropped_notice(trailing);
            write_all(STDOUT_FILENO, notice.data(), notice.size());
        }
        lock.lock();
    }
    out->writerDone = true;
    out->drained.notify_all();
}

void enqueue(int fd, std::string text)
{
    ConsoleOutput& out = output();
    std::lock_guard lock(out.mutex);
    if (!out.running || out.finishing)
        return;
    if (out.lines.size() >= CONSOLE_QUEUE_LINES || out.bytes + text.size() > CONSOLE_QUEUE_BYTES) {
        ++out.dropped;
        return;
    }
    out.bytes += text.size();
    out.lines.push_back(QueuedLine{std::move(text), fd, out.dropped});
    out.dropped = 0;
    out.queued.notify_one();
}

void console_append(std::string_view line)
{
    std::string shown = log_display_text(line);
    shown += '\n';
    enqueue(STDOUT_FILENO, std::move(shown));
}

void console_clear() {}

void console_error(std::string_view caption, std::string_view text, bool)
{
    std::string shown(caption);
    shown += ": ";
    shown += log_display_text(text);
    shown += '\n';
    enqueue(STDERR_FILENO, std::move(shown));
}

constexpr platform::UiSink CONSOLE_SINK{console_append, console_clear, console_error, true, false};

// The console's stand-in for the main window: it receives the listener's and
// the slots' notifications and routes them as the window would.
long console_proc(platform::Window*, unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    if (message >= WM_SLOT_EVENT_BASE && message < WM_SLOT_EVENT_BASE + SLOT_CAPACITY) {
        on_slot_event(static_cast<int>(message - WM_SLOT_EVENT_BASE), platform::event_code_of(lParam));
        return 0;
    }
    if (message == WM_LISTENER_EVENT)
        on_listener_event(static_cast<platform::SocketHandle>(wParam));
    return 0;
}

platform::Window consoleWindow{console_proc, nullptr};

void stop_console()
{
    service_stopping();
    server_stop();
    QCoreApplication::exit(0);
}

} // namespace

void console_output_start()
{
    ConsoleOutput& out = output();
    std::lock_guard lock(out.mutex);
    if (out.running)
        return;
    out.lines.clear();
    out.bytes = 0;
    out.dropped = 0;
    out.finishing = false;
    out.writerDone = false;
    out.running = true;
    out.writer = std::thread(writer_main, &out);
}

void console_output_finish(int timeoutMs)
{
    ConsoleOutput& out = output();
    std::unique_lock lock(out.mutex);
    if (!out.running)
        return;
    out.finishing = true;
    out.queued.notify_one();
    const bool ended =
        out.drained.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&out] { return out.writerDone; });
    out.running = false;
    lock.unlock();
    // A writer still blocked on output nobody reads is left to the end of
    // the process.
    if (ended)
        out.writer.join();
    else
        out.writer.detach();
}

int run_console(int argc, char** argv, ServerSettings settings)
{
    QCoreApplication application(argc, argv);
    platform::main_thread_init();
    console_output_start();
    platform::ui_install(&CONSOLE_SINK);
    platform::stop_signal_install(stop_console);
    service_install_reload();

    settings.requireListener = true;
    server_configure(std::move(settings));
    int code = 0;
    switch (server_start(&consoleWindow)) {
    case ServerStart::Listening:
        // For whoever started it: the activity log itself stays as it is.
        std::fprintf(stderr, "kavlune-ftpd: listening on %s\n", server_summary().c_str());
        std::fflush(stderr);
        service_ready();
        code = QCoreApplication::exec();
        break;
    case ServerStart::NoListener:
    case ServerStart::Fatal:
        server_stop();
        code = 1;
        break;
    }
    console_output_finish(CONSOLE_FINISH_MS);
    return code;
}
