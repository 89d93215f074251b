// The operator window's logic that both platforms share (window_logic.h).
#include "app/window_logic.h"

#include "app/service.h"
#include "log/log.h"
#include "platform/main_thread.h"
#include "platform/stop_signal.h"
#include "resources.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Lines for the log list once the server has started (main_window_set_start_notes).
std::vector<std::string> startNotes;

char titleText[MAX_LOADSTRING];
char classNameText[MAX_LOADSTRING];

} // namespace

void load_window_strings()
{
    (void)res::load_string(res::IDS_APP_TITLE, titleText, MAX_LOADSTRING);
    (void)res::load_string(res::IDC_KAVLUNEFTPSRV, classNameText, MAX_LOADSTRING);
}

const char* main_window_title()
{
    return titleText;
}

const char* main_window_class_name()
{
    return classNameText;
}

long window_route(const WindowActions& actions, unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                  int exitCode)
{
    platform::require_main_thread(__func__);
    if (message >= WM_SLOT_EVENT_BASE && message < WM_SLOT_EVENT_BASE + SLOT_CAPACITY) {
        on_slot_event(static_cast<int>(message - WM_SLOT_EVENT_BASE), platform::event_code_of(lParam));
        return 0;
    }
    switch (message) {
    case platform::WM_COMMAND:
        switch (static_cast<int>(platform::low_word(wParam))) {
        case res::CMD_ABOUT:
            actions.showAbout();
            return 0;
        case res::CMD_EXIT:
            actions.destroyWindow();
            return 0;
        case res::CMD_CLEAR:
            log_clear();
            return 0;
        default:
            return 0; // the default procedure has nothing to do with other commands
        }
    case platform::WM_PAINT:
        // The log list covers the client area; nothing is drawn here.
        return 0;
    case platform::WM_DESTROY:
        server_stop();
        actions.postQuit(exitCode);
        return 0;
    case WM_LISTENER_EVENT:
        on_listener_event(static_cast<platform::SocketHandle>(wParam));
        return 0;
    case WM_PROXY_HEADER_EVENT:
        on_proxy_header_event(static_cast<platform::SocketHandle>(wParam));
        return 0;
    default:
        return 0;
    }
}

ErrorBoxRoute error_box_route(bool windowGone, int boxesOpen)
{
    if (windowGone || platform::main_thread_stopping())
        return ErrorBoxRoute::StandardError;
    if (boxesOpen >= MAX_OPEN_ERROR_BOXES)
        return ErrorBoxRoute::LogLine;
    return ErrorBoxRoute::Box;
}

void error_box_to_standard_error(std::string_view caption, std::string_view text)
{
    const std::string shown = log_display_text(text);
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(caption.size()), caption.data(), shown.c_str());
}

std::string error_box_line(std::string_view caption, std::string_view text)
{
    std::string line(caption);
    line += ": ";
    line += text;
    return line;
}

bool window_start_server(platform::Window* window)
{
    if (server_start(window) == ServerStart::Fatal)
        return false;
    // Shown once, by the window they were meant for.
    std::vector<std::string> notes;
    notes.swap(startNotes);
    for (const std::string& note : notes)
        log_line("Warning: " + note);
    return true;
}

void window_configure(const WindowActions& actions, ServerSettings settings)
{
    platform::main_thread_init();
    actions.installSink();
    platform::stop_signal_install(actions.destroyWindow);
    service_install_reload();
    settings.requireListener = false;
    server_configure(std::move(settings));
}

void main_window_set_start_notes(std::vector<std::string> notes)
{
    startNotes = std::move(notes);
}
