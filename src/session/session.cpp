// The session loop: one thread per client. It greets the client, receives one
// command line per receive, logs command, argument and reply, gates the
// command by the login state and dispatches it through the command table.
#include "session/session.h"

#include "log/log.h"
#include "platform/socket.h"
#include "session/commands.h"
#include "session/replies.h"
#include "session/slots.h"

#include <cstdio>
#include <cstring>

namespace {

// The command table, in its fixed order. Before login only "user" is looked
// at, after USER only "pass"; logged in, entries 1 to 11 are scanned; "quit"
// (the last entry) is tried in every state after that.
constexpr std::array<CommandEntry, 12> COMMAND_TABLE{{
    {"user", true, cmd_user},
    {"pass", true, cmd_pass},
    {"port", true, cmd_port},
    {"pwd", false, cmd_pwd},
    {"cwd", true, cmd_cwd},
    {"mkd", true, cmd_mkd},
    {"rmd", true, cmd_rmd},
    {"list", false, cmd_list},
    {"stor", true, cmd_stor},
    {"retr", true, cmd_retr},
    {"dele", true, cmd_dele},
    {"quit", false, cmd_quit},
}};
constexpr std::size_t ENTRY_USER = 0;
constexpr std::size_t ENTRY_PASS = 1;
constexpr std::size_t ENTRY_QUIT = 11;
static_assert(COMMAND_TABLE[ENTRY_USER].name == "user");
static_assert(COMMAND_TABLE[ENTRY_PASS].name == "pass");
static_assert(COMMAND_TABLE[ENTRY_QUIT].name == "quit");

// Framing: one receive is one command line, cut at its first CR. An LF alone
// is kept as part of the line. Splits the line at its first space into the
// command word and the argument (from the first non-space after it); the
// command word is lower-cased, the argument keeps its case.
void split_command_line(char* text, char** word, char** argument)
{
    if (char* cr = std::strchr(text, '\r'))
        *cr = '\0';
    *word = text;
    *argument = nullptr;
    if (char* space = std::strchr(text, ' ')) {
        *space = '\0';
        char* rest = space + 1;
        while (*rest == ' ')
            ++rest;
        *argument = rest;
    }
    for (char* c = text; *c != '\0'; ++c) {
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c - 'A' + 'a');
    }
}

void run_entry(std::size_t entry, int slotIndex, char* argument, char* reply)
{
    COMMAND_TABLE[entry].handler(slotIndex, argument, reply);
    reply_send(slotIndex, reply);
}

} // namespace

void reply_set(char* reply, std::string_view text)
{
    std::size_t length = text.size() < REPLY_BUFFER_SIZE - 1 ? text.size() : REPLY_BUFFER_SIZE - 1;
    std::memcpy(reply, text.data(), length);
    reply[length] = '\0';
}

void reply_send(int slotIndex, std::string_view text)
{
    (void)platform::socket_send_all(slot_at(slotIndex).controlSocket, text.data(), text.size());
}

void session_handle_line(int slotIndex, char* text, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    char* word = nullptr;
    char* argument = nullptr;
    split_command_line(text, &word, &argument);
    const std::string_view command = word;

    // The command word, then its argument; the password never reaches the
    // log: an empty line stands in its place.
    log_lines(word, command == COMMAND_TABLE[ENTRY_PASS].name ? nullptr : argument);

    bool handled = false;
    if (slot.loginState == NoUser) {
        if (command != COMMAND_TABLE[ENTRY_QUIT].name) {
            if (command == COMMAND_TABLE[ENTRY_USER].name)
                COMMAND_TABLE[ENTRY_USER].handler(slotIndex, argument, reply);
            else
                reply_set(reply, REPLY_LOGIN_FIRST);
            reply_send(slotIndex, reply);
            handled = true;
        }
    } else if (slot.loginState == UserGiven) {
        if (command == COMMAND_TABLE[ENTRY_PASS].name) {
            run_entry(ENTRY_PASS, slotIndex, argument, reply);
            handled = true;
        }
    } else {
        for (std::size_t entry = 0; entry < ENTRY_QUIT; ++entry) {
            if (command == COMMAND_TABLE[entry].name) {
                run_entry(entry, slotIndex, argument, reply);
                handled = true;
                break;
            }
        }
    }
    if (command == COMMAND_TABLE[ENTRY_QUIT].name) {
        run_entry(ENTRY_QUIT, slotIndex, argument, reply);
        handled = true;
    }
    if (!handled) {
        reply_set(reply, REPLY_UNKNOWN_COMMAND);
        reply_send(slotIndex, reply);
    }
    log_line(reply);
}

void session_thread(int slotIndex)
{
    SessionSlot& slot = slot_at(slotIndex);
    char receiveBuffer[RECEIVE_BUFFER_SIZE];
    // Page-aligned: LIST builds its lines in it, and copies to and from the
    // kernel run fastest on whole pages.
    alignas(4096) char reply[REPLY_BUFFER_SIZE];

    reply_send(slotIndex, REPLY_BANNER);
    do {
        ssize_t received = platform::socket_receive(slot.controlSocket, receiveBuffer, RECEIVE_MAX);
        if (received < 0) {
            if (!platform::socket_would_block()) {
                // The connection has failed: nothing more will arrive.
                slot.closeRequested = 1;
                continue;
            }
            // Nothing to read yet: sleep until the next notification for the
            // slot. The event is reset after waking and before the next
            // receive, so a wake-up that brings nothing (a data connection's
            // notification) costs one receive, never a spin, and a
            // notification that comes in between is not lost: the receive
            // that follows sees its data.
            slot.readEvent->wait();
            slot.readEvent->reset();
            continue;
        }
        if (received == 0) {
            // The client has closed the connection: the session is over.
            slot.readEvent->reset();
            slot.closeRequested = 1;
            continue;
        }
        receiveBuffer[received] = '\0';
        session_handle_line(slotIndex, receiveBuffer, reply);
        slot.readEvent->reset();
    } while (slot.closeRequested == 0);

    char line[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(line, sizeof line, LOG_DISCONNECTED, now.hour, now.minute, now.second, slot.userName);
    log_line(line);
    slot_end_session(slotIndex);
}
