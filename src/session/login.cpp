// USER, PASS and QUIT: the commands that drive a session's login state and
// its end. Passwords are checked against the Argon2id hashes of the account
// list; they are never stored, logged or compared in the clear. Guessing is
// slowed and bounded: a failed PASS is answered after login_failure_delay,
// the failure that reaches max_login_failures closes the connection, and at
// most MAX_VERIFICATIONS verifications (each costing its hash's memory) run
// at once.
#include "log/log.h"
#include "platform/file.h"
#include "session/commands.h"
#include "session/password_cost.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

namespace {

inline constexpr std::ptrdiff_t MAX_VERIFICATIONS = 2;
std::counting_semaphore<MAX_VERIFICATIONS> verifications(MAX_VERIFICATIONS);

// Verified in place of a real hash when the name has no account, so that
// the time of the answer does not tell which names exist. Made at start with
// the cost of the costliest account hash; no password of any account
// matches it.
std::mutex dummyMutex;
std::string dummyHash;
// The cost dummyHash was made with (main thread): a reload whose costliest
// hash costs the same keeps it rather than spend a hash's time again.
unsigned long long dummyMemory = 0;
unsigned long long dummyPasses = 0;

const Account* find_account(const AccountList& list, const char* name)
{
    for (const Account& account : list) {
        if (account.name == name)
            return &account;
    }
    return nullptr;
}

bool password_matches(const Account* account, const char* password)
{
    std::string dummy;
    if (account == nullptr) {
        std::lock_guard lock(dummyMutex);
        dummy = dummyHash;
    }
    const char* hash = account != nullptr ? account->passwordHash.c_str() : dummy.c_str();
    verifications.acquire();
    const bool verified = crypto_pwhash_str_verify(hash, password, std::strlen(password)) == 0;
    verifications.release();
    return account != nullptr && verified;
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

// Gives the session the account's root and rights; false when its own root
// cannot be opened (the login is then refused: it must never see more).
bool enter_account(int slotIndex, const Account& account)
{
    SessionState& state = session_state(slotIndex);
    state.readOnly = account.readOnly;
    if (account.root.empty())
        return true;
    state.accountRoot = platform::open_directory(account.root.c_str());
    if (!state.accountRoot.valid())
        return false;
    state.rootFd = state.accountRoot.get();
    state.rootDirectory = account.root;
    return true;
}

} // namespace

void login_prepare()
{
    unsigned long long memory = PASSWORD_MEMORY_BYTES;
    unsigned long long passes = PASSWORD_PASSES;
    for (const Account& account : *accounts_current()) {
        unsigned long long m = 0;
        unsigned long long t = 0;
        unsigned p = 0;
        if (std::sscanf(account.passwordHash.c_str(), "$argon2id$v=19$m=%llu,t=%llu,p=%u$", &m, &t, &p) == 3) {
            memory = std::max(memory, m * 1024);
            passes = std::max(passes, t);
        }
    }
    {
        std::lock_guard lock(dummyMutex);
        if (!dummyHash.empty() && memory == dummyMemory && passes == dummyPasses)
            return;
    }
    unsigned char noise[32];
    randombytes_buf(noise, sizeof noise);
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, reinterpret_cast<const char*>(noise), sizeof noise, passes,
                              static_cast<std::size_t>(memory), crypto_pwhash_ALG_ARGON2ID13) != 0)
        hash[0] = '\0'; // out of memory: unknown names then fail at once
    std::lock_guard lock(dummyMutex);
    dummyHash = hash;
    dummyMemory = memory;
    dummyPasses = passes;
}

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
    // The password is the whole argument, inner spaces included. The list
    // as it is now: a reload meanwhile does not change it under us.
    const std::shared_ptr<const AccountList> list = accounts_current();
    const Account* account = find_account(*list, slot.userName);
    if (argument_missing(argument) || !password_matches(account, argument) || !enter_account(slotIndex, *account)) {
        slot.loginState = NoUser;
        ++state.loginFailures;
        failure_pause(slotIndex);
        reply_set(reply, replies.passwordRefused);
        if (sessionLimits.maxLoginFailures > 0 && state.loginFailures >= sessionLimits.maxLoginFailures) {
            // The refusal as usual, then the end of the connection.
            reply_send(slotIndex, reply);
            log_reply(slotIndex, reply);
            reply_set(reply, replies.tooManyFailures);
            slot.closeRequested = 1;
        }
        return;
    }
    slot.loginState = LoggedIn;
    reply_set(reply, replies.loggedIn);
    char line[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(line, sizeof line, LOG_CONNECTED, now.hour, now.minute, now.second, slot.userName);
    log_line(line);
}

void cmd_quit(int slotIndex, char* /*argument*/, char* reply)
{
    slot_at(slotIndex).closeRequested = 1;
    reply_set(reply, session_replies(slotIndex).goodBye);
}
