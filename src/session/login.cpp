// USER, PASS and QUIT: the commands that drive a session's login state and
// its end. Passwords are checked against the Argon2id hashes of the account
// list; they are never stored, logged or compared in the clear.
#include "log/log.h"
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/slots.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace {

// Verified in place of a real hash when the name has no account, so that
// the time of the answer does not tell which names exist. Made with the same
// cost settings as --hash-password; no password of any account matches it.
constexpr const char* DUMMY_HASH =
    "$argon2id$v=19$m=65536,t=2,p=1$fALcGJvhWrqi8AIrep7Stg$Raa/UTM+5pGFqJXY0YCJNf0+/YLPz9TARQbJpIjkTEE";

const Account* find_account(const AccountList& list, const char* name)
{
    for (const Account& account : list) {
        if (account.name == name)
            return &account;
    }
    return nullptr;
}

bool password_matches(const char* userName, const char* password)
{
    // The list as it is now; a reload meanwhile does not change it under us.
    const std::shared_ptr<const AccountList> list = accounts_current();
    const Account* account = find_account(*list, userName);
    const char* hash = account != nullptr ? account->passwordHash.c_str() : DUMMY_HASH;
    bool verified = crypto_pwhash_str_verify(hash, password, std::strlen(password)) == 0;
    return account != nullptr && verified;
}

} // namespace

void cmd_user(int slotIndex, char* argument, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    if (slot.loginState == LoggedIn) {
        reply_set(reply, REPLY_ALREADY_LOGGED_IN);
        return;
    }
    if (argument_missing(argument)) {
        reply_set(reply, REPLY_USER_NAME_REQUIRED);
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
    reply_set(reply, REPLY_PASSWORD_EXPECTED);
}

void cmd_pass(int slotIndex, char* argument, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    if (slot.loginState == LoggedIn) {
        reply_set(reply, REPLY_ALREADY_LOGGED_IN);
        return;
    }
    // The password is the whole argument, inner spaces included.
    if (argument_missing(argument) || !password_matches(slot.userName, argument)) {
        slot.loginState = NoUser;
        reply_set(reply, REPLY_PASSWORD_REFUSED);
        return;
    }
    slot.loginState = LoggedIn;
    reply_set(reply, REPLY_LOGGED_IN);
    char line[LOG_LINE_MAX];
    LogClock now = log_clock();
    std::snprintf(line, sizeof line, LOG_CONNECTED, now.hour, now.minute, now.second, slot.userName);
    log_line(line);
}

void cmd_quit(int slotIndex, char* /*argument*/, char* reply)
{
    slot_at(slotIndex).closeRequested = 1;
    reply_set(reply, REPLY_GOOD_BYE);
}
