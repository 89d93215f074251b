// The control conversation of one client: the session thread, command
// framing, login gating and the command table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Both buffers belong to the session thread for its whole life.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;
// At most this much is asked for per receive, so the closing NUL always fits.
inline constexpr std::size_t RECEIVE_MAX = 65000;
inline constexpr std::size_t REPLY_BUFFER_SIZE = 65536;

// A command handler: the slot's index, the argument inside the receive
// buffer (nullptr when there is none; the handler may change it in place),
// and the reply buffer, which holds the NUL-terminated reply when it returns.
using CommandHandler = void (*)(int slotIndex, char* argument, char* reply);

struct CommandEntry {
    std::string_view name; // lower case
    bool takesArgument;    // documents the command; every handler checks its own argument
    CommandHandler handler;
};

// Thread entry: runs the conversation on slot slotIndex from banner to end.
void session_thread(int slotIndex);

// Handles one received line (NUL-terminated, inside the receive buffer):
// framing, split, logging, gating, dispatch, reply. Public for the session
// loop's callers that feed lines of their own (benchmarks).
void session_handle_line(int slotIndex, char* text, char* reply);

// True when a command came without an argument, or with an empty one.
[[nodiscard]] inline bool argument_missing(const char* argument)
{
    return argument == nullptr || argument[0] == '\0';
}

// Copies text into the reply buffer, NUL-terminated.
void reply_set(char* reply, std::string_view text);
// Sends a reply on the slot's control connection; send errors are ignored,
// the session carries on.
void reply_send(int slotIndex, std::string_view text);
