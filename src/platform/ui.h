// What the operator sees: the log view and the error boxes. The console and
// the operator window each install their own sink; the server calls these.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

struct UiSink {
    // Appends a line at the bottom of the log view.
    void (*appendLine)(std::string_view line);
    // Empties the log view (main thread).
    void (*clearLines)();
    // Shows an error box with the given caption and text. With
    // waitForOperator it returns once the operator has closed the box;
    // without, it opens the box and returns at once.
    void (*errorBox)(std::string_view caption, std::string_view text, bool waitForOperator);
    // True when appendLine may be called from any thread and never waits (the
    // console); false when it belongs to the main thread, so that a line from
    // any other thread is handed over to it.
    bool appendLineAnyThread;
    // True when errorBox belongs to the main thread (a modal box); false when
    // it returns at once and may be called from any thread.
    bool errorBoxOnMainThread;
    // Required of a sink that takes lines from any thread: two lines at once,
    // with no other thread's line between them.
    void (*appendTwoLines)(std::string_view first, std::string_view second) = nullptr;
    // Writes a line on standard error in its place among the sink's own
    // lines there; nullptr when the sink writes none (standard error is
    // then written directly).
    void (*noteLine)(std::string_view line) = nullptr;
};

void ui_install(const UiSink* sink);
[[nodiscard]] const UiSink* ui_sink();

// Lines and error boxes for a sink that belongs to the main thread wait in
// one queue, in the order they were given, until the main thread takes them
// all at once; no thread waits for it. At most this many wait: beyond it the
// oldest go, as the log list keeps no more lines than that.
inline constexpr std::size_t UI_PENDING_MAX = 10000;
// Hands one line (two when second is given, with no other line between
// them) to the installed sink that belongs to the main thread. On the main
// thread the lines waiting go first, then these. Nothing is handed over once
// the stop has begun.
void ui_hand_over(std::string_view first, const std::string_view* second);
// Drops the lines still waiting (the log view is being emptied).
void ui_forget_pending_lines();

inline constexpr std::string_view ERROR_CAPTION = "Windows Socket Error";
inline constexpr std::string_view ERROR_CAPTION_STARTUP = "Windows Socket Error.";

// One line for whoever started the program, on standard error, in both
// modes: what went wrong and what would likely mend it.
void operator_note(std::string_view line);

// Shows an error box. On the main thread (the server's start-up) a modal box
// returns once the operator has closed it. From any other thread the box is
// handed to the main thread and the caller goes on at once: no session ever
// waits for the operator.
void error_box(std::string_view caption, std::string_view text);
// Shows an error box without waiting for the operator, from any thread: for
// failures on the main thread while it serves (accept errors).
void error_box_no_wait(std::string_view caption, std::string_view text);

} // namespace platform
