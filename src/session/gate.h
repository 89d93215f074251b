// The gate's rules: what a dialect's command table says of each command,
// applied before its handler runs, so that no handler repeats them. After
// the dialect's own login step has picked the entry (profile.h, CommandGate),
// the row's rules decide, in this order:
//   - a secured login: where the server lets clients log in only over a
//     secured connection, a Secured command in clear gets the dialect's
//     securedFirst;
//   - secured data: there too, a command that opens a data connection gets
//     the dialect's securedDataFirst unless the session's data connections
//     are encrypted (PROT P), before anything is opened;
//   - the sequence: a command that must follow another reaches its handler
//     only right after that one was answered with a 3xx reply, else
//     outOfSequence;
//   - the upload folder: a command whose argument names a session's
//     anonymous upload folder, or a path beneath it, does there only what
//     its row allows: going there (CWD), an upload of a new name (STOR, let
//     through as one that must not replace anything, even from a read-only
//     session), or nothing, with the failure reply of its kind (dirFailed
//     or fileFailed);
//   - writes: a command that changes the tree, from a read-only account and
//     with an argument it could act on, gets the dialect's failure reply of
//     its kind (dirFailed or fileFailed).
// And what the table offers a client, with the server's settings: the lines
// of FEAT and of HELP.
#pragma once

#include "session/profile.h"

#include <span>
#include <string>
#include <string_view>

// What the running server's settings offer beyond a dialect's table, fixed
// once the server has started (tls: "off" turns both off, "optional" the
// first on, "required" both).
struct ServerOffers {
    // Secured connections (TLS) can be had.
    bool securedConnections = false;
    // A client may log in, and move data, only over secured connections.
    bool securedLogin = false;
};
extern ServerOffers serverOffers;

// The rules of entry's row for the facts: the entry itself when they let
// the command through, else the reply that refuses it.
[[nodiscard]] GateDecision gate_rules(const Profile& profile, const CommandEntry& entry, const GateFacts& facts);

// True when the running server offers the command.
[[nodiscard]] bool command_offered(const CommandEntry& entry, const ServerOffers& offers);

// FEAT's inner lines: the feature of each offered command that has one,
// each after a space and before lineEnd, in byte order.
[[nodiscard]] std::string feature_lines(std::span<const CommandEntry> commands, const ServerOffers& offers,
                                        std::string_view lineEnd);
// HELP's inner lines: the name of each offered command in upper case, in
// table order, eight to a line, each name followed by a space and each line
// led by one.
[[nodiscard]] std::string help_lines(std::span<const CommandEntry> commands, const ServerOffers& offers,
                                     std::string_view lineEnd);
