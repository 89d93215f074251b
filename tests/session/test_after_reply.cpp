// The action a command leaves for after its reply (AfterReply), in process:
// session_handle_line on a slot whose control connection is one end of a
// socket pair. A command whose effect must follow its reply (a change of
// the control connection's transport, whose reply still travels the old
// way) relies on the reply being on the client's side before the action
// runs, on the action running once, and on the reply not depending on it.
#include "session/profile.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int SLOT = 0;
constexpr std::string_view REPLY = "234 Go ahead.\r\n";

int clientEnd = -1;
int actionsRun = 0;
std::string seenByTheAction;

// What the client end has received by now, without waiting.
std::string received_now()
{
    std::string bytes;
    char buffer[256];
    for (;;) {
        const ssize_t count = ::recv(clientEnd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

void after_reply(int slotIndex)
{
    ASSERT_EQ(slotIndex, SLOT);
    ++actionsRun;
    seenByTheAction = received_now();
}

void cmd_switch(int slotIndex, char* /*argument*/, char* reply)
{
    session_state(slotIndex).afterReply = after_reply;
    reply_set(reply, REPLY);
}

void cmd_plain(int /*slotIndex*/, char* /*argument*/, char* reply)
{
    reply_set(reply, "200 Plain.\r\n");
}

// An entry of the standard table with another name and handler, and
// whatever else the table says of NOOP.
CommandEntry entry_like_noop(std::string_view name, CommandHandler handler)
{
    for (CommandEntry entry : standard_profile().commands) {
        if (entry.name == "noop") {
            entry.name = name;
            entry.handler = handler;
            return entry;
        }
    }
    ADD_FAILURE() << "the standard table has no NOOP";
    return {};
}

GateDecision table_gate(const Profile& profile, const GateFacts& /*facts*/, std::string_view word)
{
    for (const CommandEntry& entry : profile.commands) {
        if (entry.name == word)
            return {&entry, {}};
    }
    return {nullptr, profile.replies.unknownCommand};
}

class AfterReplyAction : public ::testing::Test {
protected:
    Profile profile = standard_profile();
    std::array<CommandEntry, 2> table = {entry_like_noop("auth", cmd_switch), entry_like_noop("noop", cmd_plain)};

    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        clientEnd = pair[1];
        profile.commands = table;
        profile.gate = table_gate;
        slots_create(nullptr);
        slot_at(SLOT).controlSocket = pair[0];
        slot_at(SLOT).loginState = LoggedIn;
        session_state_begin(SLOT, profile);
        actionsRun = 0;
        seenByTheAction.clear();
    }
    void TearDown() override
    {
        ::close(slot_at(SLOT).controlSocket);
        ::close(clientEnd);
    }
    void run(const char* line)
    {
        std::string text = line;
        session_handle_line(SLOT, text.data(), reply);
    }
    char reply[REPLY_BUFFER_SIZE] = {};
};

TEST_F(AfterReplyAction, RunsOnceTheReplyIsOnItsWayAndOnlyOnce)
{
    run("AUTH TLS");
    EXPECT_EQ(actionsRun, 1);
    EXPECT_EQ(seenByTheAction, REPLY) << "the action ran before its reply was sent";
    EXPECT_EQ(session_state(SLOT).afterReply, nullptr);
    run("NOOP");
    EXPECT_EQ(actionsRun, 1) << "the next command's reply ran the action again";
    EXPECT_EQ(received_now(), "200 Plain.\r\n");
}

} // namespace
