// Placeholder until LIST lands.
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
void cmd_list(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
