// Placeholder until the directory commands land.
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
void cmd_pwd(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
void cmd_cwd(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
void cmd_mkd(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
void cmd_rmd(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
void cmd_dele(int, char*, char* reply) { reply_set(reply, REPLY_UNKNOWN_COMMAND); }
