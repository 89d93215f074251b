// kavlune-ftpd: reads the command line and the settings, then runs the server
// in the console or, where a display is there, in the operator window.
#include "app/console.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/version.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr const char* DEFAULT_SETTINGS = "kavlune-ftpd.toml";

bool environment_has(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// The operator window wherever a display is there, unless the console is asked for.
bool windowed(bool headless)
{
    return !headless && (environment_has("DISPLAY") || environment_has("WAYLAND_DISPLAY"));
}

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: kavlune-ftpd [--config FILE] [--headless]\n"
                 "       kavlune-ftpd --hash-password   (reads a password on standard input)\n"
                 "       kavlune-ftpd --help | --version\n"
                 "\n"
                 "  --config FILE    settings file (default %s in the working directory)\n"
                 "  --headless       run in the console even where a display is there\n"
                 "  --hash-password  print the Argon2id hash string of one password line\n",
                 DEFAULT_SETTINGS);
}

int hash_password()
{
    std::string password;
    if (!std::getline(std::cin, password) && password.empty()) {
        std::fprintf(stderr, "kavlune-ftpd: no password on standard input\n");
        return 2;
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        std::fprintf(stderr, "kavlune-ftpd: the password must not be empty\n");
        return 2;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.c_str(), password.size(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        std::fprintf(stderr, "kavlune-ftpd: out of memory while hashing\n");
        return 1;
    }
    sodium_memzero(password.data(), password.size());
    std::printf("%s\n", hash);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string configPath = DEFAULT_SETTINGS;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (std::strcmp(option, "--version") == 0) {
            std::printf("%.*s %.*s (file version %.*s, product version %.*s)\n",
                        static_cast<int>(PRODUCT_DESCRIPTION.size()), PRODUCT_DESCRIPTION.data(),
                        static_cast<int>(PRODUCT_RELEASE.size()), PRODUCT_RELEASE.data(),
                        static_cast<int>(FILE_VERSION.size()), FILE_VERSION.data(),
                        static_cast<int>(PRODUCT_VERSION.size()), PRODUCT_VERSION.data());
            return 0;
        }
        if (std::strcmp(option, "--hash-password") == 0) {
            if (sodium_init() < 0)
                return 1;
            return hash_password();
        }
        if (std::strcmp(option, "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(option, "--config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
        } else {
            std::fprintf(stderr, "kavlune-ftpd: unknown option %s\n", option);
            print_usage(stderr);
            return 2;
        }
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "kavlune-ftpd: libsodium could not start\n");
        return 1;
    }
    ServerSettings settings;
    std::string error;
    if (!settings_load(configPath, &settings, &error)) {
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error.c_str());
        return 2;
    }
    if (windowed(headless))
        return run_window(argc, argv, std::move(settings));
    return run_console(argc, argv, std::move(settings));
}
