// The program as a Windows service: registered with the service control
// manager to start the program with its settings file, removed again, and
// run as the manager starts it (its entry point, the states it reports, stop
// and "param change" as the console's Ctrl+C and the reload). Linux has no
// counterpart here (the systemd unit and service_notify.h are its service):
// HAS_SERVICE_CONTROL is false there and every call fails.
#pragma once

#include <string>
#include <string_view>

namespace platform {

#ifdef _WIN32
inline constexpr bool HAS_SERVICE_CONTROL = true;
#else
inline constexpr bool HAS_SERVICE_CONTROL = false;
#endif

// The service's name in the manager (sc query KavluneFtpServer) and the name
// it shows.
inline constexpr std::string_view SERVICE_NAME = "KavluneFtpServer";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Kavlune Ftp-Server";

// Registers the service: started at boot by the manager, as LocalSystem
// (the manager's default account), running this program with
// "--service --config settingsPath" (settingsPath made absolute first).
// False with *error when the manager refuses (not an administrator, already
// registered).
[[nodiscard]] bool service_register(const std::string& settingsPath, std::string* error);
// Stops the service if it runs (waiting up to 30 s for it), then removes it.
// False with *error when it cannot.
[[nodiscard]] bool service_unregister(std::string* error);

// Runs the program as the service: connects to the manager, which calls run
// on a thread of its own; run is the program's whole life as a service and
// returns its exit code. The manager's stop (and the system's shutdown)
// stops the server as Ctrl+C does, and its "param change" runs the reload
// (stop_signal.h's handlers). Returns run's code; -1 with *error when the
// program was not started by the manager.
[[nodiscard]] int service_dispatch(int (*run)(), std::string* error);
// True once service_dispatch has handed over to run.
[[nodiscard]] bool service_running_as_service();

// Writes an error to the system's event log under the service's name: what
// stopped the service from starting, where nobody sees standard error.
void service_event_log_error(std::string_view text);

// Standard output and standard error go to the file at path from now on,
// appended (a service has neither). False with *error when it cannot be
// opened.
[[nodiscard]] bool standard_streams_to_file(const std::string& path, std::string* error);

} // namespace platform
