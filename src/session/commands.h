// The command handlers, one family per file.
#pragma once

#include <string>

// standard.cpp: an argument in upper case, without the spaces after it (the
// words of TYPE, MODE, STRU, OPTS, AUTH and PROT are matched so).
[[nodiscard]] std::string upper_argument(const char* argument);

// login.cpp (the password check itself: login.h)
void cmd_user(int slotIndex, char* argument, char* reply);
void cmd_pass(int slotIndex, char* argument, char* reply);
void cmd_quit(int slotIndex, char* argument, char* reply);
// paths.cpp
void cmd_pwd(int slotIndex, char* argument, char* reply);
void cmd_cwd(int slotIndex, char* argument, char* reply);
void cmd_mkd(int slotIndex, char* argument, char* reply);
void cmd_rmd(int slotIndex, char* argument, char* reply);
void cmd_dele(int slotIndex, char* argument, char* reply);
// data_connection.cpp
void cmd_port(int slotIndex, char* argument, char* reply);
// passive.cpp (standard dialect): passive mode, the extended forms of both
// modes, and PORT refused after EPSV ALL.
void cmd_pasv(int slotIndex, char* argument, char* reply);
void cmd_epsv(int slotIndex, char* argument, char* reply);
void cmd_eprt(int slotIndex, char* argument, char* reply);
void cmd_standard_port(int slotIndex, char* argument, char* reply);
// listing.cpp
void cmd_list(int slotIndex, char* argument, char* reply);
// listing.cpp (standard dialect)
void cmd_nlst(int slotIndex, char* argument, char* reply);
void cmd_mlsd(int slotIndex, char* argument, char* reply);
void cmd_mlst(int slotIndex, char* argument, char* reply);
// file_facts.cpp (standard dialect)
void cmd_size(int slotIndex, char* argument, char* reply);
void cmd_mdtm(int slotIndex, char* argument, char* reply);
void cmd_mfmt(int slotIndex, char* argument, char* reply);
// MFMT's argument: a time stamp, a space, and the rest for the path.
[[nodiscard]] bool mfmt_argument_valid(const char* argument);
// rename.cpp (standard dialect): RNFR names what RNTO, the very next
// command, renames.
void cmd_rnfr(int slotIndex, char* argument, char* reply);
void cmd_rnto(int slotIndex, char* argument, char* reply);
// security.cpp (standard dialect): TLS on the control connection (AUTH, and
// CCC refused) and the protection of data connections (PBSZ, PROT).
void cmd_auth(int slotIndex, char* argument, char* reply);
void cmd_pbsz(int slotIndex, char* argument, char* reply);
void cmd_prot(int slotIndex, char* argument, char* reply);
void cmd_ccc(int slotIndex, char* argument, char* reply);
// transfer.cpp
void cmd_stor(int slotIndex, char* argument, char* reply);
void cmd_retr(int slotIndex, char* argument, char* reply);
// Standard dialect: appends to a file (creating it when there is none).
void cmd_appe(int slotIndex, char* argument, char* reply);
