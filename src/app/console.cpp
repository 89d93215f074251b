// Console mode. Standard output carries the activity log, one line per log
// line; a reply's closing LF CR is not printed and control bytes are shown
// escaped. Error boxes become one line on standard error and do not wait.
//
// A line is written by the thread that logs it, before that thread goes on
// (a command's lines are out before its reply is sent), whenever the output
// can take it without waiting: a file, or a pipe or socket with room for it.
// Otherwise (a terminal, a pipe that is not drained, a terminal paused with
// Ctrl-S, a full socket) lines go through one bounded queue in their order,
// emptied by a writer thread of the console's own, so that output nobody
// reads never holds up a session or the main thread; while the queue holds
// anything, every line goes behind it. A line that finds the queue full is
// dropped and counted; once output moves again, one line on standard output
// says how many were dropped, where they would have been. At the stop the
// queue is written out, waiting for it only so long.
//
// This is the mode a service manager runs: it hears when the listener is up
// and when the stop begins, and SIGHUP reloads the accounts.
#include "app/console.h"

#include "app/service.h"

#include "log/log.h"
#include "platform/main_thread.h"
#include "platform/standard_streams.h"
#include "platform/stop_signal.h"
#include "platform/ui.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using platform::OutputKind;
using platform::STANDARD_ERROR;
using platform::STANDARD_OUTPUT;

struct QueuedLine {
    std::string text; // with its closing line feed
    int fd;           // STANDARD_OUTPUT or STANDARD_ERROR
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
    // The writer holds a batch outside the lock: lines written directly now
    // would overtake it.
    bool writing = false;
    // What standard output and standard error are, from console_output_start.
    OutputKind kinds[3] = {OutputKind::Queued, OutputKind::Queued, OutputKind::Queued};
    std::thread writer;
};

ConsoleOutput& output()
{
    static auto* shared = new ConsoleOutput;
    return *shared;
}

void write_all(int fd, const char* data, std::size_t length)
{
    platform::output_write_all(fd, data, length);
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
    int runFd = STANDARD_OUTPUT;
    auto flush = [&] {
        write_all(runFd, run.data(), run.size());
        run.clear();
    };
    for (const QueuedLine& line : batch) {
        if (line.droppedBefore > 0) {
            if (runFd != STANDARD_OUTPUT)
                flush();
            runFd = STANDARD_OUTPUT;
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
        out->writing = true;
        lock.unlock();
        write_batch(batch);
        if (trailing > 0) {
            const std::string notice = dropped_notice(trailing);
            write_all(STANDARD_OUTPUT, notice.data(), notice.size());
        }
        lock.lock();
        out->writing = false;
    }
    out->writerDone = true;
    out->drained.notify_all();
}

// Queues a line for the writer (the lock held), or counts it as dropped
// when the queue is full.
void queue_line(ConsoleOutput& out, int fd, std::string_view text)
{
    if (out.lines.size() >= CONSOLE_QUEUE_LINES || out.bytes + text.size() > CONSOLE_QUEUE_BYTES) {
        // Two lines logged together are two lines dropped.
        out.dropped += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        return;
    }
    out.bytes += text.size();
    out.lines.push_back(QueuedLine{std::string(text), fd, out.dropped});
    out.dropped = 0;
    out.queued.notify_one();
}

// How much of text went out at once, the lock held: all of it, or part of
// it (a socket with room for part); nothing when the output has no room, or
// is written only by the writer thread.
std::optional<std::size_t> write_now(const ConsoleOutput& out, int fd, std::string_view text)
{
    switch (out.kinds[fd]) {
    case OutputKind::Always: write_all(fd, text.data(), text.size()); return text.size();
    case OutputKind::Pipe:
        // A line the pipe takes in one write goes in whole once it has room.
        if (text.size() > platform::pipe_atomic_bytes() || !platform::output_pipe_has_room(fd))
            return std::nullopt;
        write_all(fd, text.data(), text.size());
        return text.size();
    case OutputKind::Socket:
        // A reader that has gone away loses the line, as with write_all.
        return platform::output_send_now(fd, text.data(), text.size());
    case OutputKind::Queued: break;
    }
    return std::nullopt;
}

void enqueue(int fd, std::string_view text)
{
    ConsoleOutput& out = output();
    std::lock_guard lock(out.mutex);
    if (!out.running || out.finishing)
        return;
    if (out.lines.empty() && !out.writing && out.dropped > 0) {
        // Output moves again: drops are reported where they were (the rest of
        // a notice that a socket took in part goes first in the queue).
        const std::string notice = dropped_notice(out.dropped);
        if (const std::optional<std::size_t> written = write_now(out, STANDARD_OUTPUT, notice)) {
            out.dropped = 0;
            if (*written < notice.size())
                queue_line(out, STANDARD_OUTPUT, std::string_view(notice).substr(*written));
        }
    }
    if (out.lines.empty() && !out.writing && out.dropped == 0) {
        if (const std::optional<std::size_t> written = write_now(out, fd, text)) {
            // A socket took part of the line: the rest waits its turn.
            if (*written < text.size())
                queue_line(out, fd, text.substr(*written));
            return;
        }
    }
    queue_line(out, fd, text);
}

// Shows line (and second, when given) in the buffer this thread keeps for
// it, so that a line costs no allocation once the thread has logged a few.
std::string_view shown_lines(std::string_view line, const std::string_view* second)
{
    thread_local std::string shown;
    shown.clear();
    log_display_append(shown, line);
    shown += '\n';
    if (second != nullptr) {
        log_display_append(shown, *second);
        shown += '\n';
    }
    return shown;
}

void console_append(std::string_view line)
{
    enqueue(STANDARD_OUTPUT, shown_lines(line, nullptr));
}

void console_append_two(std::string_view first, std::string_view second)
{
    enqueue(STANDARD_OUTPUT, shown_lines(first, &second));
}

void console_clear() {}

void console_error(std::string_view caption, std::string_view text, bool)
{
    std::string shown(caption);
    shown += ": ";
    shown += log_display_text(text);
    shown += '\n';
    enqueue(STANDARD_ERROR, shown);
}

void console_note(std::string_view line)
{
    std::string shown = log_display_text(line);
    shown += '\n';
    enqueue(STANDARD_ERROR, shown);
}

constexpr platform::UiSink CONSOLE_SINK{console_append, console_clear,      console_error, true,
                                        false,          console_append_two, console_note};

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
    else if (message == WM_PROXY_HEADER_EVENT)
        on_proxy_header_event(static_cast<platform::SocketHandle>(wParam));
    return 0;
}

platform::Window consoleWindow{console_proc, nullptr};

void stop_console()
{
    service_stopping();
    server_stop();
    platform::main_loop_quit(0);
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
    out.writing = false;
    out.kinds[STANDARD_OUTPUT] = platform::output_kind(STANDARD_OUTPUT);
    out.kinds[STANDARD_ERROR] = platform::output_kind(STANDARD_ERROR);
    out.running = true;
    out.writer = std::thread(writer_main, &out);
}

void console_output_finish(platform::Deadline deadline)
{
    ConsoleOutput& out = output();
    std::unique_lock lock(out.mutex);
    if (!out.running)
        return;
    out.finishing = true;
    out.queued.notify_one();
    const auto done = [&out] { return out.writerDone; };
    bool ended = true;
    if (deadline.is_never())
        out.drained.wait(lock, done);
    else
        ended = out.drained.wait_until(lock, deadline.at(), done);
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
    platform::MainLoop loop(argc, argv);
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
        code = loop.run();
        break;
    case ServerStart::NoListener:
    case ServerStart::Fatal:
        server_stop();
        code = 1;
        break;
    }
    // What is queued is written out by the caller, with the transfer log.
    return code;
}
