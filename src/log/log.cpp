// Activity log: the clock of its lines and the hand-over of each line to the
// operator's view on the main thread.
#include "log/log.h"

#include "platform/main_thread.h"
#include "platform/ui.h"

#include <cstdio>

LogClock log_clock_at(std::time_t utcSeconds)
{
    std::tm utc{};
    gmtime_r(&utcSeconds, &utc);
    return LogClock{(utc.tm_hour + 3) % 24, utc.tm_min, utc.tm_sec};
}

LogClock log_clock()
{
    return log_clock_at(std::time(nullptr));
}

void log_line(const char* text)
{
    const platform::UiSink* sink = platform::ui_sink();
    if (sink == nullptr || sink->appendLine == nullptr)
        return;
    platform::main_thread_call([sink, line = std::string(text != nullptr ? text : "")] { sink->appendLine(line); });
}

void log_lines(const char* first, const char* second)
{
    const platform::UiSink* sink = platform::ui_sink();
    if (sink == nullptr || sink->appendLine == nullptr)
        return;
    platform::main_thread_call([sink, a = std::string(first != nullptr ? first : ""),
                                b = std::string(second != nullptr ? second : "")] {
        sink->appendLine(a);
        sink->appendLine(b);
    });
}

void log_clear()
{
    const platform::UiSink* sink = platform::ui_sink();
    if (sink != nullptr && sink->clearLines != nullptr)
        sink->clearLines();
}

std::string log_display_text(std::string_view line)
{
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\n\r")
        line.remove_suffix(2);
    std::string shown;
    shown.reserve(line.size());
    for (char c : line) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}
