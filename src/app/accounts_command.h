// The account commands of the command line: --add-account, --remove-account
// and --list-accounts. They edit the settings file as text, so that its
// comments, its layout and every key they do not touch stay as they are: an
// [[account]] block is inserted or removed, the result is loaded with the
// settings loader before it replaces the file (a new file in the same
// folder, written, synced and renamed over the old one), and all of it
// happens under an exclusive lock on the settings file, so that a second
// edit at the same time is refused instead of lost.
#pragma once

#include <string>

// Exit codes of the account commands: 0 done; 1 the file is being edited by
// another process (try again) or could not be written; 2 anything the
// administrator must change first (the name, the settings, permissions).
inline constexpr int EXIT_BUSY = 1;
inline constexpr int EXIT_REFUSED = 2;

// Adds an account with a password read by password_read. Prints one line
// on standard output when done, one line on standard error otherwise; the
// exit code.
int accounts_add(const std::string& settingsPath, const std::string& name);
// Removes the account's block, with the comment lines just above it.
int accounts_remove(const std::string& settingsPath, const std::string& name);
// One line per account: name, root (or "-" for the server's root) and
// "read-write" or "read-only", separated by tabs.
int accounts_list(const std::string& settingsPath);
