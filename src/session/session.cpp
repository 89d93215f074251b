// The session loop: one thread per client. It greets the client, takes
// command lines out of its LineReader, logs command, argument and reply,
// gates each command by the login state and dispatches it through the
// command table of the session's dialect. Every wait is bounded: by the
// login deadline until PASS succeeds, by the idle deadline after each
// command.
#include "session/session.h"

#include "log/log.h"
#include "platform/tls.h"
#include "session/gate.h"
#include "session/replies.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

// A piece of text without a line end may be the start of a line that TCP
// delivers in pieces: the rest is waited for, at most LINE_REST_WAIT_MS after
// each piece, before what has come runs as the line.
constexpr int LINE_REST_WAIT_MS = 50;

// Splits a line at its first space into the command word and the argument
// (from the first non-space after it); the command word is lower-cased, the
// argument keeps its case.
void split_command_line(char* text, char** word, char** argument)
{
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

constexpr std::string_view PASSWORD_WORD = "pass";

// True when the line's first word, after any leading spaces, starts with
// "pass" in any case: whatever separates it from the rest (a space, a TAB, an
// LF), nothing of the line beyond "pass" may reach the log.
bool carries_password(const char* line)
{
    while (*line == ' ')
        ++line;
    for (char expected : PASSWORD_WORD) {
        char c = *line++;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != expected)
            return false;
    }
    return true;
}

// The command word and argument lines of one command: a line that carries a
// password logs "pass" and an empty line; anything longer than
// LOG_ARGUMENT_MAX is cut.
void log_command(bool password, const char* word, const char* argument)
{
    if (password) {
        log_lines(PASSWORD_WORD.data(), nullptr);
        return;
    }
    // Cut copies only for what is too long: a command costs no allocation.
    const bool longWord = std::strlen(word) > LOG_ARGUMENT_MAX;
    const bool longArgument = argument != nullptr && std::strlen(argument) > LOG_ARGUMENT_MAX;
    if (!longWord && !longArgument) {
        log_lines(word, argument);
        return;
    }
    const std::string shownWord = longWord ? log_cut_text(word) : std::string(word);
    if (argument == nullptr) {
        log_lines(shownWord.c_str(), nullptr);
        return;
    }
    log_lines(shownWord.c_str(), longArgument ? log_cut_text(argument).c_str() : argument);
}

// A line too long for the receive buffer: answered once, its start logged
// as the command (cut), the rest dropped by the reader.
void handle_over_long(int slotIndex, const char* start, char* reply)
{
    char head[LOG_ARGUMENT_MAX + 1];
    std::size_t length = 0;
    while (length < LOG_ARGUMENT_MAX && start[length] != '\0')
        ++length;
    std::memcpy(head, start, length);
    head[length] = '\0';
    const bool password = carries_password(head);
    char* word = nullptr;
    char* argument = nullptr;
    split_command_line(head, &word, &argument);
    log_command(password, word, argument);
    reply_set(reply, session_replies(slotIndex).lineTooLong);
    reply_send(slotIndex, reply);
    log_reply(slotIndex, reply);
}

// The longest the control connection may go without taking a byte of a
// reply, in milliseconds.
int reply_stall_ms()
{
    return sessionLimits.dataTimeout > 0 ? sessionLimits.dataTimeout * 1000 : platform::NO_STALL_LIMIT;
}

// Ends the session with a reply of its own (a 421), logged like any reply.
void close_with(int slotIndex, std::string_view text, char* reply)
{
    reply_set(reply, text);
    reply_send(slotIndex, reply);
    log_reply(slotIndex, reply);
    slot_at(slotIndex).closeRequested = 1;
}

} // namespace

std::string log_cut_text(std::string_view text)
{
    if (text.size() <= LOG_ARGUMENT_MAX)
        return std::string(text);
    char mark[64];
    std::snprintf(mark, sizeof mark, "[... cut, %zu bytes in all]", text.size());
    std::string shown(text.substr(0, LOG_ARGUMENT_MAX));
    shown += mark;
    return shown;
}

void reply_set(char* reply, std::string_view text)
{
    std::size_t length = text.size() < REPLY_BUFFER_SIZE - 1 ? text.size() : REPLY_BUFFER_SIZE - 1;
    std::memcpy(reply, text.data(), length);
    reply[length] = '\0';
}

void reply_send(int slotIndex, std::string_view text)
{
    SessionState& state = session_state(slotIndex);
    // A client that does not read its replies holds the session no longer
    // than a stalled transfer would.
    if (state.control->send_all(text.data(), text.size(), reply_stall_ms()) == platform::IoResult::TimedOut)
        slot_at(slotIndex).closeRequested = 1;
}

void session_handle_line(int slotIndex, char* text, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    const Profile& profile = session_profile(slotIndex);
    const bool password = carries_password(text);
    char* word = nullptr;
    char* argument = nullptr;
    split_command_line(text, &word, &argument);
    // The command word, then its argument; the password never reaches the
    // log: an empty line stands in its place.
    log_command(password, word, argument);

    SessionState& state = session_state(slotIndex);
    const GateFacts facts{.loginState = slot.loginState,
                          .readOnly = state.readOnly,
                          .secured = state.secured,
                          .securedLogin = serverOffers.securedLogin,
                          .dataSecured = state.protectData,
                          .held = state.held,
                          .argument = argument,
                          .currentDir = state.virtualDir,
                          .uploadFolder = state.uploadFolder};
    const GateDecision decision = profile.gate(profile, facts, word);
    state.newNamesOnly = decision.newNamesOnly;
    if (decision.entry != nullptr)
        decision.entry->handler(slotIndex, argument, reply);
    else
        reply_set(reply, decision.reply);
    // A 3xx reply holds the command's action for the next command alone.
    state.held = decision.entry != nullptr && reply[0] == '3' ? decision.entry : nullptr;
    reply_send(slotIndex, reply);
    log_reply(slotIndex, reply);
    // What the command left to do once its reply is out.
    if (state.afterReply != nullptr)
        std::exchange(state.afterReply, nullptr)(slotIndex);
}

void log_reply(int slotIndex, const char* reply)
{
    const std::string_view end = session_replies(slotIndex).lineEnd;
    std::string_view text = reply;
    // A reply of several lines is logged line by line, each without its end.
    if (end == "\r\n") {
        while (!text.empty()) {
            const std::size_t at = text.find(end);
            log_line(text.substr(0, at));
            if (at == std::string_view::npos)
                break;
            text.remove_prefix(at + end.size());
        }
        return;
    }
    log_line(reply);
}

bool session_secure_control(int slotIndex)
{
    SessionState& state = session_state(slotIndex);
    SessionSlot& slot = slot_at(slotIndex);
    std::unique_ptr<platform::TlsTransport> tls = platform::TlsTransport::for_control(slot.controlSocket);
    auto failed = [&](const std::string& why) {
        char line[LOG_LINE_MAX];
        std::snprintf(line, sizeof line, LOG_TLS_FAILED, state.clientEndpoint.address_text().c_str(), why.c_str());
        log_line(line);
        slot.closeRequested = 1;
        return false;
    };
    if (!tls)
        return failed("no TLS context");
    platform::Deadline deadline = platform::Deadline::after_seconds(sessionLimits.loginTimeout);
    if (slot.loginState == NoUser || slot.loginState == UserGiven)
        deadline = platform::Deadline::earliest(deadline, state.loginDeadline);
    const platform::IoResult result = tls->handshake(deadline, {});
    if (result == platform::IoResult::TimedOut) {
        failed("no handshake within login_timeout");
        // In clear: the client never got as far as TLS.
        const std::string text(state.profile->replies.loginTimeout);
        reply_send(slotIndex, text);
        log_reply(slotIndex, text.c_str());
        return false;
    }
    if (result != platform::IoResult::Done)
        return failed(tls->failure().empty() ? "the connection failed" : tls->failure());
    log_line(tls->summary());
    state.tlsControl = tls.get();
    state.control.replace(std::move(tls));
    state.secured = true;
    state.protectionBufferSet = false;
    state.protectData = false;
    return true;
}

void session_thread(int slotIndex)
{
    SessionSlot& slot = slot_at(slotIndex);
    session_state_begin(slotIndex, session_default_profile());
    SessionState& state = session_state(slotIndex);
    const ReplyTable& replies = state.profile->replies;
    LineReader reader(state.profile->framing);
    state.reader = &reader;
    // The Telnet "synch" of an abort (IAC DM, sent urgent) stays in the
    // stream, where the reader takes it out.
    if (state.profile->framing == Framing::Stream)
        (void)platform::socket_set_oob_inline(slot.controlSocket);
    // Page-aligned: LIST builds its lines in it, and copies to and from the
    // kernel run fastest on whole pages.
    alignas(4096) char reply[REPLY_BUFFER_SIZE];

    // On the implicit TLS port (the listener the client reached, behind a
    // proxy too) the banner is the first thing encrypted; a client whose
    // handshake fails hears nothing else.
    const bool implicitTls =
        implicitTlsPort != 0 && platform::socket_local_port(slot.controlSocket) == implicitTlsPort.load();
    if (!implicitTls || session_secure_control(slotIndex))
        reply_send(slotIndex, replies.banner);
    // Right after a reply that left nothing unread, the client is most often
    // still reading it and a receive would find nothing: the wait comes first
    // then (it returns at once when something has arrived).
    bool waitFirst = true;
    while (slot.closeRequested == 0) {
        // Commands do not put off the login deadline.
        const bool loggedIn = slot.loginState != NoUser && slot.loginState != UserGiven;
        if (!loggedIn && state.loginDeadline.passed()) {
            close_with(slotIndex, replies.loginTimeout, reply);
            break;
        }
        char* line = nullptr;
        const LineReader::Line next = reader.next(&line);
        if (next == LineReader::Line::Command) {
            session_handle_line(slotIndex, line, reply);
            state.idleDeadline = platform::Deadline::after_seconds(sessionLimits.idleTimeout);
            slot.readEvent->reset();
            waitFirst = reader.unread_size() == 0;
            continue;
        }
        if (next == LineReader::Line::OverLong) {
            handle_over_long(slotIndex, line, reply);
            state.idleDeadline = platform::Deadline::after_seconds(sessionLimits.idleTimeout);
            continue;
        }
        std::size_t received = 0;
        const platform::IoResult result =
            waitFirst ? platform::IoResult::WouldBlock
                      : state.control->receive_now(reader.receive_space(), reader.receive_capacity(), &received);
        waitFirst = false;
        if (result == platform::IoResult::Done) {
            reader.received(received);
            // One line that TCP delivered in pieces is one line, run once and
            // whole: after a piece without a line end the rest is given a
            // moment to come. When nothing follows, what came is the line (a
            // client that sends a bare word without a CR is answered). The
            // wait never runs past the login deadline.
            while (reader.awaits_line_end()) {
                platform::Deadline rest = platform::Deadline::after_ms(LINE_REST_WAIT_MS);
                if (!loggedIn)
                    rest = platform::Deadline::earliest(rest, state.loginDeadline);
                if (state.control->wait_readable(rest) != platform::WaitResult::Ready ||
                    state.control->receive_now(reader.receive_space(), reader.receive_capacity(), &received) !=
                        platform::IoResult::Done)
                    break;
                reader.received(received);
            }
            continue;
        }
        if (result != platform::IoResult::WouldBlock) {
            // The client has closed the connection, or it has failed:
            // nothing more will arrive.
            slot.readEvent->reset();
            slot.closeRequested = 1;
            continue;
        }
        // Nothing to read yet: sleep until the control connection has input
        // (or hangs up), the slot's event is set (a stop, a data
        // connection's notification), or the session's deadline. The event
        // is reset after waking and before the next receive, so a wake-up
        // that brings nothing costs one receive, never a spin.
        const platform::Deadline deadline =
            loggedIn ? state.idleDeadline : platform::Deadline::earliest(state.loginDeadline, state.idleDeadline);
        if (platform::wait_event(*slot.readEvent, deadline, platform::Watch{state.control.get(), true}) ==
            platform::WaitResult::TimedOut) {
            if (slot.closeRequested != 0)
                break;
            close_with(slotIndex, !loggedIn && state.loginDeadline.passed() ? replies.loginTimeout : replies.idleTimeout,
                       reply);
            break;
        }
        slot.readEvent->reset();
    }

    char text[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(text, sizeof text, LOG_DISCONNECTED, now.hour, now.minute, now.second, slot.userName);
    log_line(text);
    state.control->finish(reply_stall_ms());
    session_state_end(slotIndex);
    // The worker waits for the slot's next session: what the TLS library
    // keeps for this thread (a handshake, even one that failed, made it)
    // goes now, not with the process.
    if (serverOffers.securedConnections)
        platform::tls_thread_done();
    slot_end_session(slotIndex);
}
