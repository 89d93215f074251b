// The settings file: where the server listens, which directory stands for the
// root, and the account list with Argon2id password hashes.
#pragma once

#include "server/server.h"

#include <string>

// Reads and checks the settings file at path. On success fills *settings and
// returns true; otherwise *error holds one line naming the file, the key and
// the problem.
[[nodiscard]] bool settings_load(const std::string& path, ServerSettings* settings, std::string* error);

// True when text is an Argon2id hash string that libsodium can verify against.
[[nodiscard]] bool settings_is_password_hash(const std::string& text);
