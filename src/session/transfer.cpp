// Placeholder until RETR and STOR land.
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
void cmd_stor(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
void cmd_retr(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
