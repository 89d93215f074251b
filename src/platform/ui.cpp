// The installed operator sink, and error boxes raised from any thread.
#include "platform/ui.h"

#include "platform/main_thread.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform {

namespace {
std::atomic<const UiSink*> gSink{nullptr};
}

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
    const UiSink* sink = ui_sink();
    if (sink == nullptr || sink->errorBox == nullptr) {
        std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                     static_cast<int>(text.size()), text.data());
        return;
    }
    if (!sink->errorBoxWaits) {
        sink->errorBox(caption, text);
        return;
    }
    // The box is modal and belongs to the main thread; this thread waits until
    // the operator has closed it (or the server stops).
    main_thread_call([sink, c = std::string(caption), t = std::string(text)] { sink->errorBox(c, t); });
}

} // namespace platform
