// The operator window: one fixed-size main window whose client area is the
// activity log list, with the main menu, its accelerators and the About box.
// Its window procedure also receives the listener's and the slots' socket
// notifications, so its message loop is the server's event loop. Error boxes
// are modal message boxes on the main thread; only the server's start-up
// waits for the operator to close one, a session that raises one goes on at
// once.
//
// Two windows implement it: Qt's on Linux (main_window.cpp) and Win32's on
// Windows (main_window_win32.cpp, over platform/native_window.h); what they
// share is window_logic.h.
//
// Everything here runs on the main thread.
#pragma once

#include "app/window_logic.h"
#include "platform/window.h"
#include "server/server.h"

#include <cstdint>
#include <string>
#include <vector>

#ifndef _WIN32
class QListWidget;
class QMainWindow;
#endif

inline constexpr int MAIN_WINDOW_WIDTH = 500;
inline constexpr int MAIN_WINDOW_HEIGHT = 400;
// The log list keeps at most this many lines, the newest.
inline constexpr int MAX_LOG_LINES = 10000;
// Exit code when the window cannot be created or the listener cannot be
// registered: the program ends without having served, and says so.
inline constexpr int EXIT_WINDOW_FAILED = 1;

// True when there is a display to show the window on: DISPLAY or
// WAYLAND_DISPLAY on Linux, an interactive desktop on Windows.
[[nodiscard]] bool window_display_available();

// The windowed program: opens the display, installs the window's sink for the
// log and the error boxes and the stop signals, and runs win_main. Returns
// the process exit code. A display that cannot be opened ends the program
// with EXIT_WINDOW_FAILED before any socket is opened.
int run_window(int argc, char** argv, ServerSettings settings);

// The entry once the application object exists and the server is
// configured: loads the strings, registers the class, creates the main
// window (which starts the server), loads the accelerators and runs the
// message loop. Returns the quit message's code.
int win_main();

// The steps of win_main, for callers that drive the window themselves (the
// first, load_window_strings, is window_logic.h's).
[[nodiscard]] bool register_main_class();
[[nodiscard]] bool create_main_window();
[[nodiscard]] bool load_accelerators();
// Runs until the quit message; returns its code. Returns at once when the
// quit message was posted before the loop started.
int main_message_loop();

// The window procedure (window_route of window_logic.h): slot notifications,
// WM_COMMAND (About, Exit, Clear), WM_PAINT, WM_DESTROY, the listener's and
// the PROXY header's notifications; everything else goes to the default
// procedure.
long main_window_proc(platform::Window* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

// Destroys the main window: closes any open About or error box, hides the
// window and delivers WM_DESTROY, which stops the server and posts the quit
// message. Does nothing when there is no window or it is already destroyed.
// Exit, Alt+X, the close box and the stop signals all end here.
void destroy_main_window();
// Deletes the window object after the loop has ended, and the registered class.
void main_window_free();

// Installs the window's sink: log lines into the log list (handed over to
// the main thread), error boxes as modal message boxes on the main thread.
void window_ui_install();
// The number of error boxes open right now.
[[nodiscard]] int window_error_boxes_open();

#ifndef _WIN32
[[nodiscard]] QMainWindow* main_window();
[[nodiscard]] QListWidget* main_log_list();
#endif
[[nodiscard]] platform::Window* main_window_handle();
