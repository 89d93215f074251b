// Placeholder until PORT and the data connection land.
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
void cmd_port(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
