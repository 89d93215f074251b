// Activity log: the clock of its lines, the hand-over of each line to the
// operator's view (straight into a sink that takes lines from any thread,
// through the main thread into one that does not), and how a line is shown.
#include "log/log.h"

#include "platform/calendar.h"
#include "platform/main_thread.h"
#include "platform/ui.h"

#include <cstdio>

LogClock log_clock_at(std::time_t utcSeconds)
{
    std::tm utc{};
    (void)platform::utc_calendar(utcSeconds, &utc);
    return LogClock{(utc.tm_hour + 3) % 24, utc.tm_min, utc.tm_sec};
}

LogClock log_clock()
{
    return log_clock_at(std::time(nullptr));
}

void log_line(std::string_view text)
{
    const platform::UiSink* sink = platform::ui_sink();
    if (sink == nullptr || sink->appendLine == nullptr)
        return;
    if (sink->appendLineAnyThread) {
        sink->appendLine(text);
        return;
    }
    platform::ui_hand_over(text, nullptr);
}

void log_line(const char* text)
{
    log_line(std::string_view(text != nullptr ? text : ""));
}

void log_lines(const char* first, const char* second)
{
    const platform::UiSink* sink = platform::ui_sink();
    if (sink == nullptr || sink->appendLine == nullptr)
        return;
    const std::string_view a = first != nullptr ? first : "";
    const std::string_view b = second != nullptr ? second : "";
    if (sink->appendLineAnyThread) {
        sink->appendTwoLines(a, b);
        return;
    }
    platform::ui_hand_over(a, &b);
}

void log_clear()
{
    const platform::UiSink* sink = platform::ui_sink();
    if (sink == nullptr || sink->clearLines == nullptr)
        return;
    // Lines logged before the clear go with it.
    platform::ui_forget_pending_lines();
    sink->clearLines();
}

namespace {

// The length of the well-formed UTF-8 sequence that starts text[at], or 0
// when none starts there (a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF, a sequence cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char secondLow = 0x80, secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            secondLow = 0xa0;
        else if (lead == 0xed)
            secondHigh = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            secondLow = 0x90;
        else if (lead == 0xf4)
            secondHigh = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    if (byte(at + 1) < secondLow || byte(at + 1) > secondHigh)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
    }
    return length;
}

void append_escaped(std::string& shown, unsigned char byte)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
}

} // namespace

std::string log_display_text(std::string_view line)
{
    std::string shown;
    log_display_append(shown, line);
    return shown;
}

void log_display_append(std::string& shown, std::string_view line)
{
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\n\r")
        line.remove_suffix(2);
    shown.reserve(shown.size() + line.size());
    std::size_t at = 0;
    while (at < line.size()) {
        const auto byte = static_cast<unsigned char>(line[at]);
        if (byte < 0x80) {
            // C0 controls and DEL.
            if (byte < 0x20 || byte == 0x7f)
                append_escaped(shown, byte);
            else
                shown += line[at];
            ++at;
            continue;
        }
        const std::size_t length = utf8_sequence_length(line, at);
        if (length == 0) {
            // A byte outside any UTF-8 character: 0x80 to 0x9f are the C1
            // controls of an 8-bit terminal, the rest passes as it is.
            if (byte <= 0x9f)
                append_escaped(shown, byte);
            else
                shown += line[at];
            ++at;
            continue;
        }
        // U+0080 to U+009F, the C1 controls written in UTF-8 (C2 80 to C2 9F).
        if (byte == 0xc2 && static_cast<unsigned char>(line[at + 1]) <= 0x9f) {
            append_escaped(shown, byte);
            append_escaped(shown, static_cast<unsigned char>(line[at + 1]));
        } else {
            shown.append(line.substr(at, length));
        }
        at += length;
    }
}
