// The control conversation of one client: the session thread, command
// framing, login gating and the command table of the session's dialect.
#pragma once

#include "session/line_reader.h"
#include "session/profile.h"

#include <cstddef>
#include <string_view>

inline constexpr std::size_t REPLY_BUFFER_SIZE = 65536;
// An argument (or command word) longer than this is logged cut, with a mark.
inline constexpr std::size_t LOG_ARGUMENT_MAX = 512;

// The stack of a session thread, set rather than left to the process's
// stack limit (often 8 MiB, 8 GiB of address space for SLOT_CAPACITY
// threads). The reply buffer and the line reader's receive buffer (64 KiB
// each) live on it for the whole session; the deepest command needs a few
// KiB beyond them (docs/performance.md has what the sessions touched), so
// this leaves room several times over. The sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t SESSION_STACK_SIZE = 2u << 20;
#else
inline constexpr std::size_t SESSION_STACK_SIZE = 512u << 10;
#endif
static_assert(SESSION_STACK_SIZE > REPLY_BUFFER_SIZE + RECEIVE_BUFFER_SIZE);

// Thread entry: runs the conversation on slot slotIndex from banner to end.
void session_thread(int slotIndex);

// TLS on the control connection (standard dialect): after AUTH's reply, or
// at the connect on the implicit TLS port. The handshake, on the slot's
// control socket, within the login timeout (and never past the login
// deadline before login). On success the session goes on over the
// encrypted transport and the log shows the version and suite; otherwise
// the log says why, a handshake that timed out is answered with the
// dialect's login timeout reply (in clear), and the session ends. True when
// secured.
[[nodiscard]] bool session_secure_control(int slotIndex);

// Handles one command line (NUL-terminated, inside the receive buffer):
// split, logging, gating, dispatch, reply. Public for the session loop's
// callers that feed lines of their own (benchmarks).
void session_handle_line(int slotIndex, char* text, char* reply);

// True when a command came without an argument, or with an empty one.
[[nodiscard]] inline bool argument_missing(const char* argument)
{
    return argument == nullptr || argument[0] == '\0';
}

// Copies text into the reply buffer, NUL-terminated.
void reply_set(char* reply, std::string_view text);
// Sends a reply on the slot's control connection. A client that takes
// nothing for data_timeout has its session ended; other send errors are
// ignored, the session carries on (its receive sees the failure).
void reply_send(int slotIndex, std::string_view text);

// Logs a reply: as one line in a dialect whose lines end in LF CR (the line
// keeps its end, as the log has always shown it), line by line without
// their ends in one whose lines end in CR LF.
void log_reply(int slotIndex, const char* reply);

// How a command word or argument is shown in the log: as it is, or, beyond
// LOG_ARGUMENT_MAX bytes, cut with a mark that says how long it was.
[[nodiscard]] std::string log_cut_text(std::string_view text);
