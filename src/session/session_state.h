// The per-slot side table: the state a session has beyond its slot record,
// kept beside the slot table so that SessionSlot keeps its layout. Entry i is
// used only by slot i's session thread, which resets it when it starts; the
// exceptions are clientEndpoint and the proxied destination, which the main
// thread writes at the claim, before the session thread exists.
#pragma once

#include "platform/deadline.h"
#include "platform/endpoint.h"
#include "platform/file.h"
#include "platform/transport.h"
#include "session/profile.h"
#include "session/quota.h"

#include <cstdint>
#include <string>

namespace platform {
class TlsTransport;
}

// What the session loop does once the reply to a command has gone out: a
// command whose effect must follow its reply (a change of the control
// connection's transport, whose reply still travels the old way) leaves it
// in the session's state.
using AfterReply = void (*)(int slotIndex);

struct SessionState {
    // Dialect.
    const Profile* profile = nullptr;
    // Control connection: the transport the session talks through, owned by
    // the session (the plain one over the slot's control socket until
    // another takes its place).
    platform::ConnectionTransport control;
    // Run by the session loop after the current command's reply has been
    // sent and logged, then cleared; nullptr for nothing.
    AfterReply afterReply = nullptr;
    // Limits: the login deadline runs from the connect, the idle deadline
    // from the end of the last command.
    platform::Deadline loginDeadline = platform::Deadline::never();
    platform::Deadline idleDeadline = platform::Deadline::never();
    int loginFailures = 0;
    // The client's end of the control connection, as accepted (the slot
    // keeps its IPv4 form for the classic dialect), or the client a PROXY
    // header named; written at the claim.
    platform::Endpoint clientEndpoint;
    // The address the client connected to, when a PROXY header named it
    // (the balancer's, which PASV announces); written at the claim.
    platform::Endpoint proxiedDestination;
    bool proxied = false;
    // Where the next data connection is made to (PORT, EPRT).
    platform::Endpoint dataEndpoint;
    // Where the next data connection is accepted instead (PASV, EPSV): owned
    // by the session, replaced by the next PASV or EPSV, cleared by PORT and
    // EPRT, closed once a transfer has used it.
    platform::Socket passiveListener;
    // Its port (host order), kept for the log lines about it.
    std::uint16_t passivePort = 0;
    // Transfer options of the next transfer.
    char transferType = 'I';
    std::uint64_t restOffset = 0;
    // RNFR's source, for the RNTO right after it.
    std::string renameFrom;
    // The command just before, when its 3xx reply holds its action for the
    // next one (RNFR for RNTO), else nullptr: a row of the dialect's table.
    const CommandEntry* held = nullptr;
    // The standard dialect's current directory, a virtual path ("/" the root).
    std::string virtualDir = "/";
    // ABOR has cut the running transfer.
    bool abortRequested = false;
    // After EPSV ALL only EPSV may set up data connections.
    bool epsvAll = false;
    // The session's line reader, for what a transfer reads meanwhile.
    LineReader* reader = nullptr;
    // The account's root: its descriptor (the server's root until a login
    // names another), the text that stands for it, and whether the tree may
    // be changed.
    platform::Descriptor accountRoot;
    int rootFd = -1;
    std::string rootDirectory;
    bool readOnly = false;
    // An anonymous login: its upload folder (a virtual path, empty for
    // none) and the password it gave, as the logs show it
    // (anonymous_email_shown).
    bool anonymous = false;
    std::string uploadFolder;
    std::string anonymousEmail;
    // The gate lets the command now running act only on a name that nothing
    // has yet (an upload into the upload folder).
    bool newNamesOnly = false;
    // The quota the session is held to, and the root it counts changes in.
    SessionQuota quota;
    // The control connection is secured (never, over the plain transport).
    bool secured = false;
    // TLS: the control connection's encrypted transport, which control owns,
    // while it is the one in place (its data connections are made from it);
    // PBSZ has been answered; data connections are encrypted (PROT P).
    platform::TlsTransport* tlsControl = nullptr;
    bool protectionBufferSet = false;
    bool protectData = false;
    // Bandwidth limits of the session's transfers, bytes per second (0:
    // none): the server's, until a login gives the account's own.
    std::uint64_t downloadRate = 0;
    std::uint64_t uploadRate = 0;
};

// The dialect sessions start with (set at server start, before any session).
void session_set_profile(const Profile& profile);
[[nodiscard]] const Profile& session_default_profile();

// Slot i's entry (session thread of slot i only).
[[nodiscard]] SessionState& session_state(int slotIndex);
// Prepares the entry for a new session of the slot: the profile, the control
// transport, the server's root, the login deadline from now (clientEndpoint
// is the claim's).
void session_state_begin(int slotIndex, const Profile& profile);
// Gives up what the entry holds (the account's root descriptor, a passive
// listener).
void session_state_end(int slotIndex);

// The dialect of slot i's session, and its replies.
[[nodiscard]] inline const Profile& session_profile(int slotIndex) { return *session_state(slotIndex).profile; }
[[nodiscard]] inline const ReplyTable& session_replies(int slotIndex) { return session_state(slotIndex).profile->replies; }
