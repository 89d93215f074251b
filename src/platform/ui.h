// What the operator sees: the log view and the error boxes. The console and
// the operator window each install their own sink; the server calls these.
#pragma once

#include <string_view>

namespace platform {

struct UiSink {
    // Appends a line at the bottom of the log view (main thread).
    void (*appendLine)(std::string_view line);
    // Empties the log view (main thread).
    void (*clearLines)();
    // Shows an error box with the given caption and text.
    void (*errorBox)(std::string_view caption, std::string_view text);
    // True when errorBox is modal and must run on the main thread, the caller
    // waiting until the operator closes it; false when it returns at once and
    // may be called from any thread.
    bool errorBoxWaits;
};

void ui_install(const UiSink* sink);
[[nodiscard]] const UiSink* ui_sink();

inline constexpr std::string_view ERROR_CAPTION = "Windows Socket Error";
inline constexpr std::string_view ERROR_CAPTION_STARTUP = "Windows Socket Error.";

// Shows an error box from any thread, in the way the installed sink asks for.
void error_box(std::string_view caption, std::string_view text);

} // namespace platform
