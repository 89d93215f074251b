// The installed operator sink, and error boxes raised from any thread.
#include "platform/ui.h"

#include "platform/main_thread.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::atomic<const UiSink*> gSink{nullptr};

// What waits for the main thread: a line, or an error box that does not wait.
struct Pending {
    bool box = false;
    std::string caption;
    std::string text;
};

struct HandOver {
    std::mutex mutex;
    std::deque<Pending> items;
    bool posted = false;
};

HandOver& hand_over_queue()
{
    // Session threads may still log while the process ends: never destroyed.
    static auto* shared = new HandOver;
    return *shared;
}

// Main thread: hands everything waiting to the sink, in order.
void run_hand_over()
{
    HandOver& queue = hand_over_queue();
    std::deque<Pending> items;
    {
        std::lock_guard lock(queue.mutex);
        items.swap(queue.items);
        queue.posted = false;
    }
    const UiSink* sink = gSink.load();
    if (sink == nullptr || main_thread_stopping())
        return;
    for (const Pending& item : items) {
        if (item.box)
            sink->errorBox(item.caption, item.text, false);
        else if (sink->appendLine != nullptr)
            sink->appendLine(item.text);
    }
}

// Any thread but the main one: queues items, and the hand-over when none is
// on its way. It is posted so that it runs even once the stop has begun: it
// must clear what it was posted for.
void queue_items(Pending first, Pending* second)
{
    if (main_thread_stopping())
        return;
    HandOver& queue = hand_over_queue();
    std::lock_guard lock(queue.mutex);
    const std::size_t adding = second != nullptr ? 2 : 1;
    while (!queue.items.empty() && queue.items.size() + adding > UI_PENDING_MAX)
        queue.items.pop_front();
    queue.items.push_back(std::move(first));
    if (second != nullptr)
        queue.items.push_back(std::move(*second));
    if (!queue.posted) {
        queue.posted = true;
        main_thread_post_always(run_hand_over);
    }
}

void show_box(std::string_view caption, std::string_view text, bool waitOnMainThread)
{
    const UiSink* sink = ui_sink();
    if (sink == nullptr || sink->errorBox == nullptr) {
        std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                     static_cast<int>(text.size()), text.data());
        return;
    }
    if (!sink->errorBoxOnMainThread) {
        sink->errorBox(caption, text, false);
        return;
    }
    if (on_main_thread()) {
        sink->errorBox(caption, text, waitOnMainThread);
        return;
    }
    // The box belongs to the main thread; this thread does not wait for it.
    // It keeps its place among the lines on their way to the log list.
    queue_items(Pending{true, std::string(caption), std::string(text)}, nullptr);
}

} // namespace

void ui_install(const UiSink* sink)
{
    gSink.store(sink);
}

const UiSink* ui_sink()
{
    return gSink.load();
}

void ui_hand_over(std::string_view first, const std::string_view* second)
{
    const UiSink* sink = gSink.load();
    if (sink == nullptr || sink->appendLine == nullptr)
        return;
    if (on_main_thread()) {
        run_hand_over();
        sink->appendLine(first);
        if (second != nullptr)
            sink->appendLine(*second);
        return;
    }
    if (second == nullptr) {
        queue_items(Pending{false, {}, std::string(first)}, nullptr);
        return;
    }
    Pending next{false, {}, std::string(*second)};
    queue_items(Pending{false, {}, std::string(first)}, &next);
}

void ui_forget_pending_lines()
{
    HandOver& queue = hand_over_queue();
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.items, [](const Pending& item) { return !item.box; });
}

void operator_note(std::string_view line)
{
    const UiSink* sink = ui_sink();
    if (sink != nullptr && sink->noteLine != nullptr) {
        sink->noteLine(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

void error_box(std::string_view caption, std::string_view text)
{
    show_box(caption, text, true);
}

void error_box_no_wait(std::string_view caption, std::string_view text)
{
    show_box(caption, text, false);
}

} // namespace platform
