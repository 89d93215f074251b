// The installed operator sink, and error boxes raised from any thread.
#include "platform/ui.h"

#include "platform/main_thread.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform {

namespace {

std::atomic<const UiSink*> gSink{nullptr};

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
    main_thread_post([sink, c = std::string(caption), t = std::string(text)] { sink->errorBox(c, t, false); });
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

void error_box(std::string_view caption, std::string_view text)
{
    show_box(caption, text, true);
}

void error_box_no_wait(std::string_view caption, std::string_view text)
{
    show_box(caption, text, false);
}

} // namespace platform
