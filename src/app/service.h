// Running as a service, in either mode: the service manager hears when the
// listener is up, when a reload begins and ends, and when the server stops;
// SIGHUP reads the settings file again, puts its account list in place of
// the old one (sessions carry on), puts its TLS certificate and key in place
// for new handshakes (where TLS is on; sessions keep theirs), and reopens
// the transfer log. Only the accounts and the certificate and key are taken
// from the new settings: a change of port, address, root, limits or of the
// tls mode needs a restart. Settings that fail to load keep everything as
// it was, and the log says why.
#pragma once

#include <string>

// The settings file that a reload reads. Before either mode starts.
void service_configure(std::string settingsPath);
// From now on SIGHUP reloads. Main thread, once the application object exists.
void service_install_reload();
// The listener is up: READY=1 for the manager.
void service_ready();
// The server is about to stop: STOPPING=1 for the manager.
void service_stopping();
// What SIGHUP does, on the main thread.
void service_reload();
