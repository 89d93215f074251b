// The reload and the service manager's notifications.
#include "app/service.h"

#include "app/settings.h"
#include "log/log.h"
#include "log/transfer_log.h"
#include "platform/service_notify.h"
#include "platform/stop_signal.h"
#include "server/server.h"

#include <cstdio>

namespace {

std::string settingsFile;

// A reload's log line with a text of any length (a path, the loader's line).
std::string reload_line(const char* format, const LogClock& now, const std::string& text)
{
    const int length = std::snprintf(nullptr, 0, format, now.hour, now.minute, now.second, text.c_str());
    std::string line(static_cast<std::size_t>(length), '\0');
    std::snprintf(line.data(), line.size() + 1, format, now.hour, now.minute, now.second, text.c_str());
    return line;
}

std::string ready_state()
{
    char state[96];
    std::snprintf(state, sizeof state, "READY=1\nSTATUS=Listening on port %u",
                  static_cast<unsigned>(server_listen_port()));
    return state;
}

} // namespace

void service_configure(std::string settingsPath)
{
    settingsFile = std::move(settingsPath);
}

void service_install_reload()
{
    platform::reload_signal_install(service_reload);
}

void service_ready()
{
    (void)platform::service_notify(ready_state());
}

void service_stopping()
{
    (void)platform::service_notify("STOPPING=1");
}

void service_reload()
{
    (void)platform::service_notify("RELOADING=1");
    // First, so that every transfer that ends after the reload's log line
    // is written to the new file.
    transfer_log_reopen();
    ServerSettings fresh;
    std::string error;
    const LogClock now = log_clock();
    bool loaded = settings_load(settingsFile, &fresh, &error);
    // The anonymous access the server started with stays: an account that
    // the reload would bring under one of its names could never log in.
    if (loaded && anonymousSettings.enabled) {
        if (const Account* clash = anonymous_name_clash(fresh.accounts)) {
            error = log_display_text(settingsFile) + ": " + log_display_text(settings_anonymous_clash(clash->name));
            loaded = false;
        }
    }
    // The settings' check has loaded the certificate and key already; the
    // pair goes in place for new handshakes only if the rest loads too.
    if (loaded && server_tls_on() && !server_reload_tls(fresh.tls, &error))
        loaded = false;
    if (loaded) {
        char line[LOG_LINE_MAX];
        std::snprintf(line, sizeof line, LOG_ACCOUNTS_RELOADED, now.hour, now.minute, now.second,
                      static_cast<int>(fresh.accounts.size()));
        server_replace_accounts(std::move(fresh.accounts));
        log_line(line);
        if (server_tls_on() && fresh.tls.mode != TlsMode::Off) {
            const std::string tlsLine = reload_line(LOG_TLS_RELOADED, now, fresh.tls.certificate);
            log_line(tlsLine.c_str());
        }
    } else {
        // The loader's line may be longer than any fixed log line.
        const std::string line = reload_line(LOG_RELOAD_REFUSED, now, error);
        log_line(line.c_str());
    }
    (void)platform::service_notify(ready_state());
}
