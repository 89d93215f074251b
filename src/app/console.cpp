// Console mode. Standard output carries the activity log, one line per log
// line, flushed per line; a reply's closing LF CR is not printed and other
// control bytes are shown escaped. Error boxes become one line on standard
// error and do not wait.
#include "app/console.h"

#include "log/log.h"
#include "platform/main_thread.h"
#include "platform/stop_signal.h"
#include "platform/ui.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void console_append(std::string_view line)
{
    const std::string shown = log_display_text(line);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void console_clear() {}

void console_error(std::string_view caption, std::string_view text)
{
    const std::string shown = log_display_text(text);
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(caption.size()), caption.data(), shown.c_str());
    std::fflush(stderr);
}

constexpr platform::UiSink CONSOLE_SINK{console_append, console_clear, console_error, false};

// The console's stand-in for the main window: it receives the listener's and
// the slots' notifications and routes them as the window would.
long console_proc(platform::Window*, unsigned message, std::uintptr_t, std::intptr_t lParam)
{
    if (message >= WM_SLOT_EVENT_BASE && message < WM_SLOT_EVENT_BASE + MAX_SESSIONS) {
        on_slot_event(static_cast<int>(message - WM_SLOT_EVENT_BASE), platform::event_code_of(lParam));
        return 0;
    }
    if (message == WM_LISTENER_EVENT)
        on_listener_event();
    return 0;
}

platform::Window consoleWindow{console_proc, nullptr};

void stop_console()
{
    server_stop();
    QCoreApplication::exit(0);
}

} // namespace

int run_console(int argc, char** argv, ServerSettings settings)
{
    QCoreApplication application(argc, argv);
    platform::main_thread_init();
    platform::ui_install(&CONSOLE_SINK);
    platform::stop_signal_install(stop_console);

    settings.requireListener = true;
    server_configure(std::move(settings));
    switch (server_start(&consoleWindow)) {
    case ServerStart::Listening:
        // For whoever started it: the activity log itself stays as it is.
        std::fprintf(stderr, "kavlune-ftpd: listening on %s\n", server_summary().c_str());
        std::fflush(stderr);
        break;
    case ServerStart::NoListener:
    case ServerStart::Fatal:
        server_stop();
        return 1;
    }
    return QCoreApplication::exec();
}
