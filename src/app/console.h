// Console mode: the server on a plain event loop, the activity log on
// standard output and error boxes on standard error, both through a bounded
// queue that a writer thread of its own empties.
#pragma once

#include "platform/deadline.h"
#include "server/server.h"

#include <cstddef>

// The queue holds at most this many lines, and this many bytes of them.
inline constexpr std::size_t CONSOLE_QUEUE_LINES = 10000;
inline constexpr std::size_t CONSOLE_QUEUE_BYTES = 1u << 20;
// The longest the stop waits for what is queued to be written out, the
// console's lines and the transfer log's together.
inline constexpr int CONSOLE_FINISH_MS = 2000;
// The line that stands for lines dropped while output was not being read:
// the count, then "line" or "lines".
inline constexpr const char* CONSOLE_DROPPED_NOTICE = "(%llu log %s dropped: output was not being read)";

// Runs the server until SIGINT or SIGTERM; returns the process exit code.
int run_console(int argc, char** argv, ServerSettings settings);

// Starts the writer thread; lines given to the console before are dropped.
void console_output_start();
// Writes out what is queued, waiting until deadline at most, and ends the
// writer; lines given to the console afterwards are dropped. Does nothing
// when the writer was never started.
void console_output_finish(platform::Deadline deadline);
