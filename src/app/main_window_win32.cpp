// The main window on Windows, over the platform's native window
// (platform/native_window.h): the class, menu, accelerators, About box and
// icons of the program's resources (res/kavlune.rc), a list box as the log
// list, message boxes as the error boxes. Its procedure and the rest of what
// the operator window does are the ones Linux's window has (window_logic.h).
#include "app/main_window.h"

#include "app/window_logic.h"
#include "log/log.h"
#include "platform/main_thread.h"
#include "platform/native_window.h"
#include "platform/ui.h"
#include "resources.h"

#include <cstdio>
#include <string>
#include <utility>

namespace {

bool classRegistered = false;
bool windowCreated = false;
bool windowDestroyed = false;
platform::Window mainWindowHandle{main_window_proc, nullptr};
// The code WM_DESTROY posts with the quit message.
int destroyExitCode = 0;
bool quitPosted = false;
int quitCode = 0;

void post_quit_message(int code)
{
    if (quitPosted)
        return;
    quitPosted = true;
    quitCode = code;
    platform::native_post_quit(code);
}

void show_about()
{
    if (windowCreated && !windowDestroyed)
        (void)platform::native_about_box_run(res::IDD_ABOUTBOX);
}

constexpr WindowActions WINDOW_ACTIONS{show_about, post_quit_message, destroy_main_window, window_ui_install};

// Lines that wait for the main thread are dropped oldest first beyond
// UI_PENDING_MAX, which must not be fewer than the list shows.
static_assert(MAX_LOG_LINES <= static_cast<int>(platform::UI_PENDING_MAX));

// The log list's side of the activity log.
void window_append_line(std::string_view line)
{
    platform::require_main_thread(__func__);
    if (!windowCreated || windowDestroyed)
        return;
    platform::native_list_append(log_display_text(line), MAX_LOG_LINES);
}

void window_clear_lines()
{
    platform::require_main_thread(__func__);
    platform::native_list_clear();
}

// A message box with the critical icon and no owner window. Raised on the
// main thread at start-up it returns once the operator has closed it, the
// main thread going on routing meanwhile. Otherwise (from a session, handed
// over by platform::error_box) it is opened on a thread of its own and left
// to the operator: nobody waits for it. At most MAX_OPEN_ERROR_BOXES are
// open at once; what would open another goes to the log list as one line.
void window_error_box(std::string_view caption, std::string_view text, bool waitForOperator)
{
    platform::require_main_thread(__func__);
    switch (error_box_route(windowDestroyed || !windowCreated, window_error_boxes_open())) {
    case ErrorBoxRoute::StandardError:
        // Nobody is left to close it: the stop must not wait for a box.
        error_box_to_standard_error(caption, text);
        return;
    case ErrorBoxRoute::LogLine:
        // In its place: a box from a session arrives here among its lines.
        window_append_line(error_box_line(caption, text));
        return;
    case ErrorBoxRoute::Box:
        break;
    }
    if (waitForOperator)
        platform::native_message_box_wait(caption, text);
    else
        platform::native_message_box_open(caption, text);
}

constexpr platform::UiSink WINDOW_SINK{window_append_line, window_clear_lines, window_error_box, false, true};

} // namespace

bool window_display_available()
{
    return platform::native_desktop_available();
}

bool register_main_class()
{
    classRegistered = platform::native_window_register(platform::NativeWindowClass{
        main_window_class_name(), res::IDI_KAVLUNEFTPSRV, res::IDI_SMALL, res::IDC_KAVLUNEFTPSRV});
    return classRegistered;
}

bool create_main_window()
{
    platform::require_main_thread(__func__);
    if (!classRegistered || windowCreated)
        return false;
    windowDestroyed = false;
    destroyExitCode = 0;
    quitPosted = false;
    quitCode = 0;
    mainWindowHandle.owner = &mainWindowHandle;
    if (!platform::native_window_create(&mainWindowHandle, main_window_title(), MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT))
        return false;
    windowCreated = true;
    if (!window_start_server(&mainWindowHandle)) {
        // No root, or a listener that cannot deliver its notifications:
        // nothing can be served. The program ends with EXIT_WINDOW_FAILED,
        // also when a stop has closed the box that said why.
        destroyExitCode = EXIT_WINDOW_FAILED;
        quitCode = EXIT_WINDOW_FAILED;
        destroy_main_window();
    }
    return true;
}

bool load_accelerators()
{
    if (!windowCreated)
        return false;
    return platform::native_accelerators_load(res::IDC_KAVLUNEFTPSRV);
}

int main_message_loop()
{
    if (quitPosted && windowDestroyed)
        return quitCode;
    return platform::native_message_loop();
}

long main_window_proc(platform::Window*, unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    return window_route(WINDOW_ACTIONS, message, wParam, lParam, destroyExitCode);
}

void destroy_main_window()
{
    if (!windowCreated || windowDestroyed)
        return;
    windowDestroyed = true;
    platform::native_about_box_close();
    platform::native_message_boxes_close();
    // WM_DESTROY reaches main_window_proc on its way.
    platform::native_window_destroy();
}

void main_window_free()
{
    destroy_main_window();
    platform::native_window_free();
    windowCreated = false;
    classRegistered = false;
    mainWindowHandle.owner = nullptr;
}

void window_ui_install()
{
    platform::ui_install(&WINDOW_SINK);
}

int window_error_boxes_open()
{
    return platform::native_message_boxes_open();
}

platform::Window* main_window_handle()
{
    return &mainWindowHandle;
}

int win_main()
{
    load_window_strings();
    if (!register_main_class() || !create_main_window()) {
        std::fprintf(stderr, "kavlune-ftpd: the operator window cannot be created (no desktop to show it on)\n");
        std::fflush(stderr);
        return EXIT_WINDOW_FAILED;
    }
    (void)load_accelerators();
    return main_message_loop();
}

int run_window(int, char**, ServerSettings settings)
{
    platform::native_console_release();
    window_configure(WINDOW_ACTIONS, std::move(settings));
    const int code = win_main();
    main_window_free();
    return code;
}
