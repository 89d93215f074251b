// TLS in the standard dialect: AUTH TLS (or AUTH SSL) answers 234 in clear
// and leaves the handshake for after its reply, dropping whatever the client
// sent in clear behind it; PBSZ 0 and PROT P or C choose whether data
// connections are encrypted; CCC is refused, the control connection stays
// encrypted. Where the server offers no TLS, each of them says so.
#include "session/security.h"

#include "log/log.h"
#include "platform/tls.h"
#include "session/commands.h"
#include "session/gate.h"
#include "session/line_reader.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/standard_replies.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

bool logged_in(int slotIndex)
{
    const std::int32_t state = slot_at(slotIndex).loginState;
    return state != NoUser && state != UserGiven;
}

void log_tls_failure(int slotIndex, const char* format, const std::string& why)
{
    char line[LOG_LINE_MAX];
    std::snprintf(line, sizeof line, format, session_state(slotIndex).clientEndpoint.address_text().c_str(),
                  why.c_str());
    log_line(line);
}

// Run once AUTH's 234 has gone out in clear: nothing the client sent in
// clear behind AUTH is ever executed, and the line reader starts empty
// after the handshake.
void secure_after_reply(int slotIndex)
{
    SessionState& state = session_state(slotIndex);
    if (state.reader != nullptr)
        state.reader->clear();
    (void)session_secure_control(slotIndex);
}

} // namespace

DataSecuring session_secure_data(int slotIndex, platform::ConnectionTransport& transport, platform::SocketHandle fd,
                                 bool sendsFile, const platform::Watch& watch)
{
    SessionState& state = session_state(slotIndex);
    std::unique_ptr<platform::TlsTransport> tls =
        state.tlsControl != nullptr ? state.tlsControl->for_data(fd, tlsSettings.requireSessionReuse, sendsFile)
                                    : nullptr;
    if (!tls) {
        log_tls_failure(slotIndex, LOG_DATA_TLS_FAILED, "no TLS context");
        return DataSecuring::Failed;
    }
    platform::TlsTransport& secured = *tls;
    transport.replace(std::move(tls));
    const platform::IoResult result =
        secured.handshake(platform::Deadline::after_seconds(sessionLimits.dataTimeout), watch);
    if (result == platform::IoResult::Done) {
        state.tlsControl->offer_ticket();
        return DataSecuring::Secured;
    }
    if (secured.refusal() == platform::TlsRefusal::NotResumed) {
        char line[LOG_LINE_MAX];
        std::snprintf(line, sizeof line, LOG_DATA_TLS_NOT_RESUMED, state.clientEndpoint.address_text().c_str());
        log_line(line);
    } else {
        log_tls_failure(slotIndex, LOG_DATA_TLS_FAILED,
                        result == platform::IoResult::TimedOut ? "no handshake within data_timeout"
                        : result == platform::IoResult::Watched ? "the control connection closed"
                        : secured.failure().empty()              ? "the connection failed"
                                                                 : secured.failure());
    }
    return DataSecuring::Failed;
}

// AUTH TLS, AUTH SSL (its older name) and AUTH TLS-C: 234, then the
// handshake once the reply is out. Before login only: a session that logs
// in in clear has nothing left to protect. A USER given before it counts
// no more: the login starts again over TLS.
void cmd_auth(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    if (!serverOffers.securedConnections) {
        reply_set(reply, STD_AUTH_NONE);
        return;
    }
    if (argument_missing(argument)) {
        reply_set(reply, STD_ARGUMENT_REQUIRED);
        return;
    }
    if (state.secured) {
        reply_set(reply, STD_AUTH_AGAIN);
        return;
    }
    if (logged_in(slotIndex)) {
        reply_set(reply, STD_AUTH_AFTER_LOGIN);
        return;
    }
    const std::string mechanism = upper_argument(argument);
    if (mechanism != "TLS" && mechanism != "SSL" && mechanism != "TLS-C") {
        reply_set(reply, STD_AUTH_MECHANISM);
        return;
    }
    SessionSlot& slot = slot_at(slotIndex);
    slot.loginState = NoUser;
    slot.userName[0] = '\0';
    reply_set(reply, STD_AUTH_OK);
    state.afterReply = secure_after_reply;
}

namespace {

// PBSZ and PROT answer only on a connection TLS already secures: false
// with the reply set where TLS is not offered or not yet in place.
bool secured_for_protection(const SessionState& state, char* reply)
{
    if (!serverOffers.securedConnections) {
        reply_set(reply, STD_AUTH_NONE);
        return false;
    }
    if (!state.secured) {
        reply_set(reply, STD_TLS_FIRST);
        return false;
    }
    return true;
}

} // namespace

// PBSZ: TLS is a stream, its buffer size 0 whatever the client asks.
void cmd_pbsz(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    if (!secured_for_protection(state, reply))
        return;
    bool digits = !argument_missing(argument);
    for (const char* c = argument; digits && *c != '\0' && *c != ' '; ++c)
        digits = *c >= '0' && *c <= '9';
    if (!digits) {
        reply_set(reply, STD_ARGUMENT_REQUIRED);
        return;
    }
    state.protectionBufferSet = true;
    reply_set(reply, STD_PBSZ_OK);
}

// PROT P: data connections encrypted from the next one on; PROT C: in clear.
void cmd_prot(int slotIndex, char* argument, char* reply)
{
    SessionState& state = session_state(slotIndex);
    if (!secured_for_protection(state, reply))
        return;
    if (!state.protectionBufferSet) {
        reply_set(reply, STD_PBSZ_FIRST);
        return;
    }
    const std::string level = upper_argument(argument);
    if (level == "P") {
        state.protectData = true;
        reply_set(reply, STD_PROT_PRIVATE);
    } else if (level == "C") {
        state.protectData = false;
        reply_set(reply, STD_PROT_CLEAR);
    } else if (level == "S" || level == "E") {
        reply_set(reply, STD_PROT_UNSUPPORTED);
    } else {
        reply_set(reply, STD_PROT_BAD);
    }
}

// CCC: the commands after it would travel in clear, where a third party on
// the path could change them.
void cmd_ccc(int /*slotIndex*/, char* /*argument*/, char* reply)
{
    reply_set(reply, serverOffers.securedConnections ? STD_CCC_REFUSED : STD_AUTH_NONE);
}
