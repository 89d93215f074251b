// What the operator window does alike on both platforms, Qt's on Linux
// (main_window.cpp) and Win32's on Windows (main_window_win32.cpp): how its
// procedure routes the messages, its title and class name, where an error
// box goes, how the server is started with the window and configured for
// it, and the notes the log list shows once it has started. Each window gives the actions that are its own
// (WindowActions) and the functions of main_window.h, which builds on this.
//
// Everything here runs on the main thread.
#pragma once

#include "platform/window.h"
#include "server/server.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Room for a string loaded from the string table, the closing NUL included.
inline constexpr int MAX_LOADSTRING = 100;

// Loads the window's title and class name from the string table (the first
// step of win_main).
void load_window_strings();
// The title and class name buffers, as loaded from the string table.
[[nodiscard]] const char* main_window_title();
[[nodiscard]] const char* main_window_class_name();

// At most this many error boxes are open at once; further failures are
// logged as one line each (caption and text) instead.
inline constexpr int MAX_OPEN_ERROR_BOXES = 5;

// Lines for the operator (warnings about the settings) that the log list
// shows once the server has started, after its start line.
void main_window_set_start_notes(std::vector<std::string> notes);

// What only the window itself knows how to do.
struct WindowActions {
    // Shows the About box over the main window, modally, while there is one.
    void (*showAbout)();
    // Posts the quit message with the code; a second call changes nothing.
    void (*postQuit)(int code);
    // Destroys the main window (File, Exit; a stop signal).
    void (*destroyWindow)();
    // Installs the window's sink for the log and the error boxes.
    void (*installSink)();
};

// The window procedure, in this order: slot notifications 1044 to 2043,
// WM_COMMAND (About, Exit, Clear), WM_PAINT, WM_DESTROY (the server stops and
// the quit message is posted with exitCode), the listener's notification
// 1034 and the PROXY header's; everything else is left to the window's
// default handling (0).
long window_route(const WindowActions& actions, unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                  int exitCode);

// Where an error box goes.
enum class ErrorBoxRoute {
    StandardError, // nobody is left to close it: the window is gone or the stop has begun
    LogLine,       // MAX_OPEN_ERROR_BOXES are open: one line in the log list
    Box,           // a box
};
[[nodiscard]] ErrorBoxRoute error_box_route(bool windowGone, int boxesOpen);
// The line of an error box on standard error ("caption: text", the text
// shown as the log shows it).
void error_box_to_standard_error(std::string_view caption, std::string_view text);
// The line of an error box in the log list ("caption: text").
[[nodiscard]] std::string error_box_line(std::string_view caption, std::string_view text);

// Starts the server with the window: false when nothing can be served (no
// root, or a listener that cannot deliver its notifications), and the
// program then ends with EXIT_WINDOW_FAILED. Once it has started, the start
// notes go to the log list as warnings.
[[nodiscard]] bool window_start_server(platform::Window* window);

// Once the toolkit of the window exists: the main thread, the window's sink
// for the log and the error boxes, the stop signals (which destroy the main
// window), the settings reload, and the server configured without a
// listener that must be there (the window shows why one is not).
void window_configure(const WindowActions& actions, ServerSettings settings);
