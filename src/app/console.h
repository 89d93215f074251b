// Console mode: the server on a plain event loop, the activity log on
// standard output and error boxes on standard error.
#pragma once

#include "server/server.h"

// Runs the server until SIGINT or SIGTERM; returns the process exit code.
int run_console(int argc, char** argv, ServerSettings settings);
