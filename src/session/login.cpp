// USER, PASS and QUIT: the commands that drive a session's login state and
// its end. Passwords are checked against the Argon2id hashes of the account
// list; they are never stored, logged or compared in the clear. Guessing is
// slowed and bounded: a failed PASS is answered after login_failure_delay,
// the failure that reaches max_login_failures closes the connection, the one
// that reaches max_login_failures_per_address bans the client's address (the
// address table), and at most MAX_VERIFICATIONS verifications (each costing
// its hash's memory) run at once. A failure takes as long as a verification
// at the costliest account's cost, whatever the name, so the time of the
// answer does not tell which names exist.
#include "session/login.h"

#include "log/log.h"
#include "platform/file.h"
#include "session/address_table.h"
#include "session/anonymous.h"
#include "session/commands.h"
#include "session/metrics.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

namespace {

using TimePoint = platform::SteadyClock::time_point;

inline constexpr std::ptrdiff_t MAX_VERIFICATIONS = 2;
// The end of a hold that is slept rather than waited on the slot's event.
inline constexpr std::chrono::milliseconds HOLD_FINE_PART{2};
std::counting_semaphore<MAX_VERIFICATIONS> verifications(MAX_VERIFICATIONS);

// Verified in place of a real hash when the name has no account, so that
// the time of the answer does not tell which names exist. Made at start with
// the cost of the costliest account hash (at least the server's own); no
// password of any account matches it. Replaced by the main thread, read by
// sessions under standInMutex.
std::mutex standInMutex;
std::string standInHash;
PasswordCost standInCost;
// How long the latest verification at the stand-in's cost took: measured at
// start when the account hashes differ in cost, then by every verification
// at that cost (a name without an account, an account of the costliest
// cost). A cheaper hash's failure is held to it.
std::atomic<long long> costliestNanos{0};

const Account* find_account(const AccountList& list, const char* name)
{
    for (const Account& account : list) {
        if (account.name == name)
            return &account;
    }
    return nullptr;
}

// The stand-in's cost for list: the most memory and the most passes of any
// account hash, and at least the server's own; in *cheapest the least of
// them; in *differ whether any two hashes differ.
PasswordCost costliest_of(const AccountList& list, PasswordCost* cheapest, bool* differ)
{
    PasswordCost most{PASSWORD_MEMORY_BYTES / 1024, PASSWORD_PASSES};
    bool first = true;
    *differ = false;
    for (const Account& account : list) {
        PasswordCost cost;
        if (!password_cost_of(account.passwordHash, &cost))
            continue;
        if (first) {
            *cheapest = cost;
        } else {
            *differ = *differ || !(cost == *cheapest);
            cheapest->memoryKiB = std::min(cheapest->memoryKiB, cost.memoryKiB);
            cheapest->passes = std::min(cheapest->passes, cost.passes);
        }
        first = false;
        most.memoryKiB = std::max(most.memoryKiB, cost.memoryKiB);
        most.passes = std::max(most.passes, cost.passes);
    }
    if (first)
        *cheapest = most;
    return most;
}

long long nanos_since(TimePoint began)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::SteadyClock::now() - began).count();
}

// Holds a failed PASS until the point its check gives: on the slot's event
// until shortly before, so that a stop ends the hold at once,
// then to the point itself, which a poll's whole milliseconds would miss.
void hold_until(int slotIndex, TimePoint until)
{
    SessionSlot& slot = slot_at(slotIndex);
    const TimePoint coarse = until - HOLD_FINE_PART;
    while (slot.closeRequested == 0 && platform::SteadyClock::now() < coarse) {
        (void)slot.readEvent->wait_until(platform::Deadline::at_time(coarse));
        slot.readEvent->reset();
    }
    if (slot.closeRequested == 0)
        std::this_thread::sleep_until(until);
}

// The pause before a failed PASS is answered. It ends early only when the
// session must end; commands that arrive meanwhile wait their turn.
void failure_pause(int slotIndex)
{
    SessionSlot& slot = slot_at(slotIndex);
    const platform::Deadline until = platform::Deadline::after_seconds(sessionLimits.loginFailureDelay);
    while (!until.is_never() && !until.passed() && slot.closeRequested == 0) {
        (void)slot.readEvent->wait_until(until);
        slot.readEvent->reset();
    }
}

// A login that could not be entered leaves the session as it was before:
// the server's root, and no rights or quota of the account.
void leave_root(SessionState& state)
{
    quota_session_end(&state.quota);
    state.accountRoot.close();
    state.rootFd = rootFd;
    state.rootDirectory = rootDirectory;
    state.readOnly = false;
    state.anonymous = false;
    state.uploadFolder.clear();
    state.anonymousEmail.clear();
}

// Gives the session the account's root and rights; false when its own root
// cannot be opened or its quota cannot be counted (the login is then
// refused: it must never see more).
bool enter_account(int slotIndex, const Account& account)
{
    SessionState& state = session_state(slotIndex);
    state.readOnly = account.readOnly;
    state.downloadRate = account.maxDownloadRate.value_or(rateLimits.download);
    state.uploadRate = account.maxUploadRate.value_or(rateLimits.upload);
    if (!account.root.empty()) {
        state.accountRoot = platform::open_directory(account.root.c_str());
        if (!state.accountRoot.valid())
            return false;
        state.rootFd = state.accountRoot.get();
        state.rootDirectory = account.root;
    }
    // The first login of an account with a quota scans its root.
    if (!quota_session_begin(&state.quota, state.rootFd, state.rootDirectory,
                             QuotaLimits{account.quotaBytes, account.quotaFiles})) {
        leave_root(state);
        return false;
    }
    return true;
}

// Gives the session the anonymous root and rights, and keeps what the
// client gave as its e-mail address; false when the root cannot be opened.
bool enter_anonymous(int slotIndex, const char* password)
{
    SessionState& state = session_state(slotIndex);
    state.accountRoot = platform::open_directory(anonymousSettings.root.c_str());
    if (!state.accountRoot.valid())
        return false;
    state.rootFd = state.accountRoot.get();
    state.rootDirectory = anonymousSettings.root;
    state.readOnly = anonymousSettings.readOnly;
    state.anonymous = true;
    state.uploadFolder = anonymousSettings.uploadFolder;
    state.anonymousEmail = anonymous_email_shown(password);
    // No quota of its own; what it changes is counted where others have one.
    if (!quota_session_begin(&state.quota, state.rootFd, state.rootDirectory, QuotaLimits{})) {
        leave_root(state);
        return false;
    }
    return true;
}

// The line of an anonymous login, after the connected line: the name, the
// client's address and the e-mail text (cut, with the length it had).
void log_anonymous_login(int slotIndex, const char* password)
{
    const SessionState& state = session_state(slotIndex);
    LogClock now = log_clock();
    char head[LOG_LINE_MAX];
    std::snprintf(head, sizeof head, LOG_ANONYMOUS_LOGIN, now.hour, now.minute, now.second,
                  slot_at(slotIndex).userName, state.clientEndpoint.address_text().c_str());
    std::string line = head;
    line += '"';
    line += state.anonymousEmail;
    line += '"';
    const std::size_t length = std::strlen(password);
    if (length > ANONYMOUS_EMAIL_SHOWN_MAX)
        line += " (cut, " + std::to_string(length) + " bytes in all)";
    log_line(line);
}

std::string cost_text(const PasswordCost& cost)
{
    return std::to_string(cost.memoryKiB) + " KiB, " + std::to_string(cost.passes) + " passes";
}

// Counts a failed PASS against the client's address; the failure that bans
// the address is logged, one line with fixed words and the address.
void count_address_failure(const platform::Endpoint& client)
{
    const AddressFailure failure = address_login_failed(client, platform::SteadyClock::now());
    if (!failure.banned)
        return;
    metrics_ban_began();
    char line[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(line, sizeof line, LOG_LOGIN_BAN, now.hour, now.minute, now.second,
                  address_key_text(address_key(client)).c_str(), failure.banSeconds, failure.failures);
    log_line(line);
}

} // namespace

std::string login_cost_warning(const AccountList& list)
{
    PasswordCost cheapest;
    bool differ = false;
    const PasswordCost most = costliest_of(list, &cheapest, &differ);
    if (!differ)
        return {};
    return "the account password hashes differ in cost (from " + cost_text(cheapest) + " to " + cost_text(most) +
           "): every failed login takes as long as the costliest";
}

LoginHold login_hold()
{
    LoginHold hold;
    {
        std::lock_guard lock(standInMutex);
        hold.cost = standInCost;
    }
    hold.nanoseconds = costliestNanos.load();
    return hold;
}

void login_prepare()
{
    const std::shared_ptr<const AccountList> list = accounts_current();
    PasswordCost cheapest;
    bool differ = false;
    const PasswordCost cost = costliest_of(*list, &cheapest, &differ);
    bool remake = true;
    {
        std::lock_guard lock(standInMutex);
        // A reload whose costliest hash costs the same keeps the stand-in
        // rather than spend a hash's time again.
        remake = standInHash.empty() || !(cost == standInCost);
    }
    std::string hash;
    if (remake) {
        unsigned char noise[32];
        randombytes_buf(noise, sizeof noise);
        char made[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str_alg(made, reinterpret_cast<const char*>(noise), sizeof noise, cost.passes,
                                  static_cast<std::size_t>(cost.memoryKiB * 1024), crypto_pwhash_ALG_ARGON2ID13) != 0)
            made[0] = '\0'; // out of memory: unknown names then fail at once
        hash = made;
        std::lock_guard lock(standInMutex);
        standInHash = hash;
        standInCost = cost;
        costliestNanos = 0;
    } else {
        std::lock_guard lock(standInMutex);
        hash = standInHash;
    }
    if (!differ)
        return;
    // Cheaper hashes are held to the stand-in's time from their first
    // failure on: one verification of it now gives that time.
    if (costliestNanos.load() == 0 && !hash.empty()) {
        const TimePoint began = platform::SteadyClock::now();
        // No password matches the stand-in: only the time counts.
        const int noMatch = crypto_pwhash_str_verify(hash.c_str(), "", 0);
        (void)noMatch;
        costliestNanos = nanos_since(began);
    }
    char line[LOG_LINE_MAX];
    std::snprintf(line, sizeof line, LOG_PASSWORD_COSTS_DIFFER, login_cost_warning(*list).c_str(),
                  (costliestNanos.load() + 500000) / 1000000);
    log_line(line);
}

PasswordCheck login_check_password(const Account* account, const char* password, const platform::Endpoint& client)
{
    std::string standIn;
    PasswordCost costliest;
    {
        std::lock_guard lock(standInMutex);
        costliest = standInCost;
        if (account == nullptr)
            standIn = standInHash;
    }
    PasswordCost cost;
    const bool atCostliest =
        account == nullptr || (password_cost_of(account->passwordHash, &cost) && cost == costliest);
    const char* hash = account != nullptr ? account->passwordHash.c_str() : standIn.c_str();
    PasswordCheck check;
    verifications.acquire();
    // A ban that began while this PASS waited its turn holds for it too.
    if (address_banned(client, platform::SteadyClock::now())) {
        verifications.release();
        check.verdict = PasswordVerdict::Banned;
        check.answerNotBefore = platform::SteadyClock::now();
        return check;
    }
    const TimePoint began = platform::SteadyClock::now();
    const bool verified = crypto_pwhash_str_verify(hash, password, std::strlen(password)) == 0;
    const long long took = nanos_since(began);
    check.verdict = account != nullptr && verified ? PasswordVerdict::Matched : PasswordVerdict::Failed;
    // Counted before the next verification may start, so that a ban stops
    // every guess but the one verifying beside this one.
    if (check.verdict == PasswordVerdict::Failed)
        count_address_failure(client);
    verifications.release();
    if (atCostliest && hash[0] != '\0')
        costliestNanos = took;
    check.answerNotBefore = platform::SteadyClock::now();
    if (check.verdict == PasswordVerdict::Failed && !atCostliest) {
        const TimePoint held = began + std::chrono::nanoseconds(costliestNanos.load());
        check.heldToCostliest = true;
        check.answerNotBefore = std::max(check.answerNotBefore, held);
    }
    return check;
}

namespace {

// A successful PASS: the session is logged in, and the log says so.
void logged_in(int slotIndex, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    slot.loginState = LoggedIn;
    metrics_login_succeeded();
    reply_set(reply, session_replies(slotIndex).loggedIn);
    char line[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(line, sizeof line, LOG_CONNECTED, now.hour, now.minute, now.second, slot.userName);
    log_line(line);
}

// PASS after USER anonymous or ftp: any password logs in, with nothing to
// verify, to wait for or to count. An address banned for failed logins
// meanwhile gets in no more than with a password, and a root that cannot be
// opened refuses the login as it does an account's.
void pass_anonymous(int slotIndex, const char* password, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    SessionState& state = session_state(slotIndex);
    const ReplyTable& replies = state.profile->replies;
    if (address_banned(state.clientEndpoint, platform::SteadyClock::now())) {
        slot.loginState = NoUser;
        metrics_login_failed();
        reply_set(reply, replies.tooManyFailures);
        slot.closeRequested = 1;
        return;
    }
    if (!enter_anonymous(slotIndex, password)) {
        slot.loginState = NoUser;
        ++state.loginFailures;
        reply_set(reply, replies.passwordRefused);
        return;
    }
    logged_in(slotIndex, reply);
    log_anonymous_login(slotIndex, password);
}

} // namespace

void cmd_user(int slotIndex, char* argument, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    const ReplyTable& replies = session_replies(slotIndex);
    if (slot.loginState == LoggedIn) {
        reply_set(reply, replies.alreadyLoggedIn);
        return;
    }
    if (argument_missing(argument)) {
        reply_set(reply, replies.userNameRequired);
        return;
    }
    // The user name is the argument's first word, at most USER_NAME_MAX characters.
    if (char* space = std::strchr(argument, ' '))
        *space = '\0';
    std::size_t length = std::strlen(argument);
    if (length > static_cast<std::size_t>(USER_NAME_MAX))
        length = USER_NAME_MAX;
    std::memcpy(slot.userName, argument, length);
    slot.userName[length] = '\0';
    slot.loginState = UserGiven;
    reply_set(reply, replies.passwordExpected);
}

void cmd_pass(int slotIndex, char* argument, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    SessionState& state = session_state(slotIndex);
    const ReplyTable& replies = state.profile->replies;
    if (slot.loginState == LoggedIn) {
        reply_set(reply, replies.alreadyLoggedIn);
        return;
    }
    // A password for no name is not checked at all.
    if (slot.loginState == NoUser) {
        reply_set(reply, replies.userFirst);
        return;
    }
    // The password is the whole argument, inner spaces included; a missing
    // one is the empty password, verified like any other so that its
    // refusal takes as long. The list as it is now: a reload meanwhile does
    // not change it under us.
    const char* password = argument_missing(argument) ? "" : argument;
    if (anonymousSettings.enabled && anonymous_login_name(slot.userName)) {
        pass_anonymous(slotIndex, password, reply);
        return;
    }
    const std::shared_ptr<const AccountList> list = accounts_current();
    const Account* account = find_account(*list, slot.userName);
    const PasswordCheck check = login_check_password(account, password, state.clientEndpoint);
    if (check.verdict == PasswordVerdict::Banned) {
        // The address was banned by another of its connections: no more
        // guesses from it.
        slot.loginState = NoUser;
        metrics_login_failed();
        reply_set(reply, replies.tooManyFailures);
        slot.closeRequested = 1;
        return;
    }
    const bool matched = check.verdict == PasswordVerdict::Matched;
    if (!matched || !enter_account(slotIndex, *account)) {
        slot.loginState = NoUser;
        ++state.loginFailures;
        metrics_login_failed();
        hold_until(slotIndex, check.answerNotBefore);
        failure_pause(slotIndex);
        reply_set(reply, replies.passwordRefused);
        if ((sessionLimits.maxLoginFailures > 0 && state.loginFailures >= sessionLimits.maxLoginFailures) ||
            address_banned(state.clientEndpoint, platform::SteadyClock::now())) {
            // The refusal as usual, then the end of the connection.
            reply_send(slotIndex, reply);
            log_reply(slotIndex, reply);
            reply_set(reply, replies.tooManyFailures);
            slot.closeRequested = 1;
        }
        return;
    }
    logged_in(slotIndex, reply);
}

void cmd_quit(int slotIndex, char* /*argument*/, char* reply)
{
    slot_at(slotIndex).closeRequested = 1;
    reply_set(reply, session_replies(slotIndex).goodBye);
}
