// The operator window's native side on Windows: a main window of a class of
// its own whose client area is a list box, with the menu and the
// accelerators of the program's resources (res/kavlune.rc, compiled with
// windres), the modal About dialog of its template, and message boxes. The
// app's window (src/app/main_window_win32.cpp) drives it with the
// identifiers of res/resources.h; its messages (menu commands and
// accelerators as WM_COMMAND, the close box and the window's end as
// WM_DESTROY) reach the app's platform::Window. Built for Windows only
// (src/platform/win32/native_window_win32.cpp): on Linux the operator window
// is Qt's (src/app/main_window.cpp).
//
// Everything here runs on the main thread, but the message boxes that do not
// wait, which each run on a thread of their own.
#pragma once

#include "platform/window.h"

#include <string_view>

namespace platform {

// What the window's class carries: its name and its resources.
struct NativeWindowClass {
    const char* className = nullptr;
    int iconId = 0;
    int smallIconId = 0;
    int menuId = 0;
};

// True when this process has a desktop to show a window on: an interactive
// window station (a service has none) with a display (Wine has none without
// an X server).
[[nodiscard]] bool native_desktop_available();

// A program started on a console of its own (from Explorer rather than
// from a prompt) whose output goes to that console alone gives it up: the
// window is what the operator sees, and the console would stand empty
// beside it. Output sent elsewhere (a file, a pipe) keeps its console.
void native_console_release();

// Registers the class; false when it cannot be (its icons are missing).
[[nodiscard]] bool native_window_register(const NativeWindowClass& windowClass);
// Creates and shows the main window of the registered class: the title,
// width by height pixels with a caption, a system menu and a minimize box
// (no sizing border, no maximize box), the class's menu, and a list box that
// fills the client area (unsorted, a vertical scroll bar, no horizontal
// one). Its messages reach window->proc. False when it cannot be created.
[[nodiscard]] bool native_window_create(Window* window, const char* title, int width, int height);
// Loads the accelerator table id for the message loop.
[[nodiscard]] bool native_accelerators_load(int id);
// Runs the thread's messages, the accelerators translated for the main
// window, until the quit message; its code. Returns at once when the quit
// message was posted before.
[[nodiscard]] int native_message_loop();
// Posts the quit message with code (once; later calls change nothing).
void native_post_quit(int code);
// Hides the main window, then destroys it: WM_DESTROY reaches its
// procedure. Does nothing when there is none.
void native_window_destroy();
// Forgets the class and what the window was, after the loop has ended.
void native_window_free();

// The log list: a line at the bottom, the oldest dropped beyond maxLines,
// the newest kept in view; emptied; how many it holds. The text is UTF-8.
void native_list_append(std::string_view line, int maxLines);
void native_list_clear();
[[nodiscard]] int native_list_count();

// Runs the dialog of template id modally over the main window: the focus
// on its default button, OK and Cancel (and Esc, and the close box) end it
// with their identifiers, which it returns. Placed by its template relative
// to the main window's client area.
int native_about_box_run(int id);
// Ends an open About dialog as Cancel; does nothing when none is open.
void native_about_box_close();

// A message box with the critical icon and an OK button, owned by no window.
// On this thread, returning once the operator has closed it.
void native_message_box_wait(std::string_view caption, std::string_view text);
// On a thread of its own: returns at once, and the box stays until the
// operator (or native_message_boxes_close) closes it.
void native_message_box_open(std::string_view caption, std::string_view text);
// How many boxes are open right now (on any thread).
[[nodiscard]] int native_message_boxes_open();
// Closes every open box, as OK, and waits until their threads have ended.
void native_message_boxes_close();

} // namespace platform
