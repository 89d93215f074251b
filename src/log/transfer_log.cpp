// The transfer log's writer: a queue of finished lines under one lock, and
// one thread that takes them off in batches and appends them to the file.
// A session only formats its line and queues it; the writer alone touches
// the file. When the disk stalls the queue stops growing at
// TRANSFER_LOG_QUEUE_MAX lines and later lines are counted, not kept. The
// file is written without blocking: a FIFO or a terminal whose reader has
// stopped is waited for, but only until the stop's deadline once the stop
// has begun; what it has not taken by then is dropped and counted.
#include "log/transfer_log.h"

#include "platform/calendar.h"
#include "platform/event.h"
#include "platform/named_file.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

constexpr std::size_t TRANSFER_LOG_QUEUE_MAX = 4096;
// Queued in place of a line: open the file again here. No line is empty.
const std::string REOPEN_MARK;

// The names of days and months in the xferlog time, whatever the locale.
constexpr const char* DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TransferLogState {
    std::mutex mutex;
    std::condition_variable wake;
    // Lines, and REOPEN_MARK where a reopen was asked for; guarded by mutex.
    std::deque<std::string> queue;
    std::uint64_t dropped = 0;     // guarded by mutex
    bool stopping = false;         // guarded by mutex
    // Until when the stop lets the writer wait for a file that takes
    // nothing; guarded by mutex, set with stopping.
    platform::Deadline finishBy = platform::Deadline::never();
    // Set by the stop, so that a writer waiting for room looks at finishBy.
    std::unique_ptr<platform::Event> stopWake;
    // Written by the main thread before the first session starts and after
    // the last has ended; read by sessions.
    std::atomic<bool> open{false};
    std::string path;              // set before the writer starts
    platform::Descriptor file;     // the writer's, once it runs
    platform::Thread writer;
};

TransferLogState state;

// A field of the line: every byte that would split it or drive a terminal
// becomes "_".
void append_field(std::string& line, std::string_view text)
{
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        line += byte <= 0x20 || byte == 0x7f ? '_' : c;
    }
}

std::string error_text(const std::string& path, const char* what, int error)
{
    return "transfer log " + path + ": " + what + ": " + std::strerror(error);
}

// Waits until the file can take more, or until the stop's deadline passes
// once the stop has begun; false when it has passed.
bool wait_for_room()
{
    // Reset before finishBy is read: a stop that comes after that still
    // ends the wait.
    state.stopWake->reset();
    platform::Deadline deadline = platform::Deadline::never();
    {
        std::lock_guard lock(state.mutex);
        deadline = state.finishBy;
    }
    (void)state.stopWake->wait_until_or_writable(deadline, state.file.get());
    return !deadline.passed();
}

enum class BatchEnd {
    Written,   // every byte is in the file
    Failed,    // the write failed: reported, and the batch is lost
    OutOfTime, // the stop's deadline passed while the file took nothing
};

// Appends the batch; *written receives how much of it went to the file.
BatchEnd write_batch(const std::string& batch, std::size_t* written)
{
    std::size_t& done = *written;
    done = 0;
    while (done < batch.size()) {
        std::size_t count = 0;
        switch (platform::write_now(state.file, batch.data() + done, batch.size() - done, &count)) {
        case platform::WriteResult::Written: done += count; continue;
        case platform::WriteResult::Full:
            if (!wait_for_room())
                return BatchEnd::OutOfTime;
            continue;
        case platform::WriteResult::Failed: break;
        }
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error_text(state.path, "cannot write", errno).c_str());
        return BatchEnd::Failed;
    }
    return BatchEnd::Written;
}

std::uint64_t lines_in(std::string_view text)
{
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The writer's file, opened again at the same path. A FIFO is opened
// without waiting for a reader (there must be one already); every file stays
// non-blocking, so that a write to a FIFO, pipe or terminal whose reader has
// stopped returns at once and the writer chooses how long to wait.
platform::Descriptor open_log(const std::string& path)
{
    return platform::open_for_appending(path);
}

void reopen_file()
{
    platform::Descriptor fresh = open_log(state.path);
    if (!fresh.valid()) {
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error_text(state.path, "cannot reopen", errno).c_str());
        return;
    }
    state.file = std::move(fresh);
}

// Says on standard error how many lines the stop left unwritten.
void report_dropped_at_stop(std::uint64_t count)
{
    std::fprintf(stderr,
                 "kavlune-ftpd: transfer log %s: %llu %s dropped at the stop: the file took no more before the "
                 "stop's deadline\n",
                 state.path.c_str(), static_cast<unsigned long long>(count), count == 1 ? "line" : "lines");
}

void writer_thread(int)
{
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [] { return state.stopping || !state.queue.empty(); });
        std::deque<std::string> taken;
        taken.swap(state.queue);
        const std::uint64_t dropped = state.dropped;
        state.dropped = 0;
        const bool stopping = state.stopping;
        lock.unlock();
        // In the order queued: the lines before a reopen go to the file that
        // was moved away, the lines after it to the new one.
        std::string batch;
        std::size_t written = 0;
        bool outOfTime = false;
        std::size_t next = 0;
        while (!outOfTime) {
            for (; next < taken.size() && taken[next] != REOPEN_MARK; ++next)
                batch += taken[next];
            outOfTime = write_batch(batch, &written) == BatchEnd::OutOfTime;
            if (outOfTime || next == taken.size())
                break;
            batch.clear();
            reopen_file();
            ++next; // past the mark
        }
        if (outOfTime) {
            // The stop's time is over: what the file has not taken is
            // dropped, a line cut short by it included.
            std::uint64_t lost = dropped + lines_in(std::string_view(batch).substr(written));
            for (; next < taken.size(); ++next)
                lost += lines_in(taken[next]);
            lock.lock();
            for (const std::string& entry : state.queue)
                lost += lines_in(entry);
            lost += state.dropped;
            state.queue.clear();
            state.dropped = 0;
            lock.unlock();
            report_dropped_at_stop(lost);
            return;
        }
        if (dropped > 0)
            std::fprintf(stderr, "kavlune-ftpd: transfer log %s: %llu lines dropped, the disk kept up too slowly\n",
                         state.path.c_str(), static_cast<unsigned long long>(dropped));
        lock.lock();
        if (stopping && state.queue.empty())
            return;
    }
}

} // namespace

std::string transfer_log_line(const TransferRecord& record)
{
    std::tm local{};
    (void)platform::local_calendar(record.finished, &local);
    long long seconds = std::llround(record.seconds);
    if (seconds < 1)
        seconds = 1;

    char head[128];
    std::snprintf(head, sizeof head, "%s %s %2d %02d:%02d:%02d %d %lld ", DAY_NAMES[local.tm_wday % 7],
                  MONTH_NAMES[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900, seconds);
    std::string line = head;
    append_field(line, record.remoteHost);
    line += ' ';
    line += std::to_string(record.bytes);
    line += ' ';
    append_field(line, record.path);
    line += " b _ ";
    line += static_cast<char>(record.direction);
    line += record.anonymous ? " a " : " r ";
    // An anonymous login may have given no e-mail text: a field still stands there.
    if (record.userName.empty())
        line += '*';
    append_field(line, record.userName);
    line += record.secured ? " ftps 0 * " : " ftp 0 * ";
    line += record.complete ? 'c' : 'i';
    line += '\n';
    return line;
}

bool transfer_log_open(const std::string& path, std::string* error)
{
    if (state.open)
        transfer_log_close(platform::Deadline::never());
    platform::Descriptor file = open_log(path);
    if (!file.valid()) {
        *error = path + ": cannot be opened: " + std::strerror(errno);
        return false;
    }
    state.stopWake = platform::event_create("transfer_log_stop");
    if (!state.stopWake) {
        *error = path + ": no event could be made for its writer";
        return false;
    }
    state.path = path;
    state.file = std::move(file);
    state.stopping = false;
    state.finishBy = platform::Deadline::never();
    state.queue.clear();
    state.dropped = 0;
    if (!state.writer.start(writer_thread, 0)) {
        *error = path + ": no thread could be started to write it";
        state.file.close();
        return false;
    }
    state.open = true;
    return true;
}

bool transfer_log_enabled()
{
    return state.open;
}

void transfer_log_write(const TransferRecord& record)
{
    if (!state.open)
        return;
    std::string line = transfer_log_line(record);
    {
        std::lock_guard lock(state.mutex);
        if (state.queue.size() >= TRANSFER_LOG_QUEUE_MAX) {
            ++state.dropped;
            return;
        }
        state.queue.push_back(std::move(line));
    }
    state.wake.notify_one();
}

void transfer_log_reopen()
{
    if (!state.open)
        return;
    {
        std::lock_guard lock(state.mutex);
        state.queue.push_back(REOPEN_MARK);
    }
    state.wake.notify_one();
}

void transfer_log_close(platform::Deadline deadline)
{
    if (!state.open)
        return;
    {
        std::lock_guard lock(state.mutex);
        state.stopping = true;
        state.finishBy = deadline;
    }
    state.wake.notify_one();
    state.stopWake->set();
    // Bounded: the writer gives up on the file by the deadline.
    state.writer.join();
    state.file.close();
    state.open = false;
}
