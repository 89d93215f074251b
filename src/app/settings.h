// The settings file: where the server listens, which directory stands for the
// root, and the account list with Argon2id password hashes.
#pragma once

#include "server/server.h"

#include <string>

// Reads and checks the settings file at path. On success fills *settings and
// returns true; otherwise *error holds one line naming the file, the key and
// the problem.
[[nodiscard]] bool settings_load(const std::string& path, ServerSettings* settings, std::string* error);
// The same checks on content, as the settings file at path would hold it
// (relative folders are taken from path's folder).
[[nodiscard]] bool settings_load_text(const std::string& path, const std::string& content, ServerSettings* settings,
                                      std::string* error);

// The problem of an account named as the anonymous login is ("anonymous",
// "ftp", in any case) where anonymous access is on: it could never log in.
[[nodiscard]] std::string settings_anonymous_clash(const std::string& name);

// What the operator should hear of settings that load but will not do what
// is wanted: one line (without the program's name; it names the file), or
// "" when there is nothing to say. Settings without an account (and without
// anonymous access) let nobody log in.
[[nodiscard]] std::string settings_warning(const std::string& path, const ServerSettings& settings);

// True when an Argon2id hash string was made with at least the memory and
// passes of PASSWORD_MEMORY_BYTES and PASSWORD_PASSES, so that a guess costs
// what it should.
[[nodiscard]] bool settings_hash_is_costly_enough(const std::string& hash);
// True when text is an Argon2id hash string that libsodium can verify against.
[[nodiscard]] bool settings_is_password_hash(const std::string& text);
