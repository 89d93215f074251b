// The password check behind PASS (login.cpp), apart from the command
// handlers: the stand-in hash for names without an account, the verification
// itself, and what keeps the time of a refusal from telling which names
// exist.
#pragma once

#include "platform/deadline.h"
#include "platform/endpoint.h"
#include "session/password_cost.h"
#include "session/slots.h"

#include <string>

// Makes the stand-in hash for names without an account, at the cost of the
// costliest account hash (at least the server's own), and, when the account
// hashes differ in cost, times one verification at that cost and logs the
// login_cost_warning line. Called at start, before any session runs, and
// after each reload of the account list (main thread).
void login_prepare();

// One line when the hashes of list differ in cost, naming the cheapest and
// the costliest; empty when they do not.
[[nodiscard]] std::string login_cost_warning(const AccountList& list);

// What a failed login is held to: the stand-in's cost, and how long the
// latest verification at that cost took (0 before there was one).
struct LoginHold {
    PasswordCost cost;
    long long nanoseconds = 0;
};
[[nodiscard]] LoginHold login_hold();

enum class PasswordVerdict {
    Matched, // the account's password
    Failed,  // anything else, or a name without an account
    Banned,  // not verified: the client's address is banned
};

struct PasswordCheck {
    PasswordVerdict verdict = PasswordVerdict::Failed;
    // A failure is answered no sooner than this: the start of its
    // verification plus the time a verification at the stand-in's cost
    // takes, when its own hash was cheaper; otherwise the verification's end.
    platform::SteadyClock::time_point answerNotBefore{};
    // The failure was held beyond its own verification to the costliest's.
    bool heldToCostliest = false;
};
// Verifies password against account's hash, or, for a name without an
// account (nullptr), against the stand-in, and counts a failure against
// client's address (logging the ban it may begin). At most two
// verifications run at once; one that had to wait its turn is not made when
// client's address has been banned meanwhile.
[[nodiscard]] PasswordCheck login_check_password(const Account* account, const char* password,
                                                 const platform::Endpoint& client);
