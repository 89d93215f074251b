// kavlune-ftpd: reads the command line and the settings, then runs the server
// in the console or, where a display is there, in the operator window; or
// carries out one of the administrator's commands on the settings file.
#include "app/accounts_command.h"
#include "app/console.h"
#include "app/main_window.h"
#include "app/password.h"
#include "app/service.h"
#include "app/settings.h"
#include "app/version.h"
#include "log/transfer_log.h"
#include "platform/deadline.h"
#include "platform/service_control.h"
#include "session/login.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The settings file when no --config names one: this one in the working
// directory where there is one, else the installed settings (the install
// prefix's, /etc/kavlune-ftpd/kavlune-ftpd.toml for the package).
constexpr const char* LOCAL_SETTINGS = "kavlune-ftpd.toml";
constexpr const char* INSTALLED_SETTINGS = KAVLUNE_INSTALLED_SETTINGS;

// Whatever is there under the name, even a link that leads nowhere or a
// file that cannot be read: the loader then says what is wrong with it.
bool something_at(const char* path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// The settings file to use without --config, or nothing (with *error
// naming both files looked for) when neither is there.
std::optional<std::string> default_settings(std::string* error)
{
    if (something_at(LOCAL_SETTINGS))
        return std::string(LOCAL_SETTINGS);
    if (something_at(INSTALLED_SETTINGS))
        return std::string(INSTALLED_SETTINGS);
    *error = std::string("no settings file: neither ") + LOCAL_SETTINGS + " in the working directory nor " +
             INSTALLED_SETTINGS + " is there (name one with --config FILE)";
    return std::nullopt;
}

// The operator window wherever a display is there, unless the console is asked for.
bool windowed(bool headless)
{
    return !headless && window_display_available();
}

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: kavlune-ftpd [--config FILE] [--headless]\n"
                 "       kavlune-ftpd [--config FILE] --check-config\n"
                 "       kavlune-ftpd [--config FILE] --add-account NAME | --remove-account NAME | --list-accounts\n"
                 "       kavlune-ftpd --hash-password   (reads a password on standard input)\n"
                 "       kavlune-ftpd --help | --version\n"
                 "\n"
                 "  --config FILE          the settings file; without it %s in the working\n"
                 "                         directory, or where there is none\n"
                 "                         %s\n"
                 "  --headless             run in the console even where a display is there\n"
                 "  --check-config         check the settings file and exit: 0 when it is valid, 2 when not\n"
                 "  --add-account NAME     add an account; its password is read twice from the terminal\n"
                 "                         or once from standard input\n"
                 "  --remove-account NAME  remove an account\n"
                 "  --list-accounts        list the accounts: name, root, access\n"
                 "  --hash-password        print the Argon2id hash string of one password line\n",
                 LOCAL_SETTINGS, INSTALLED_SETTINGS);
    if (platform::HAS_SERVICE_CONTROL)
        std::fprintf(to,
                     "\n"
                     "  --install-service      register the Windows service %.*s, started at boot with\n"
                     "                         the settings file (as an administrator)\n"
                     "  --uninstall-service    stop the service and remove it\n",
                     static_cast<int>(platform::SERVICE_NAME.size()), platform::SERVICE_NAME.data());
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
    std::string hash;
    const bool made = password_hash_make(password, &hash);
    sodium_memzero(password.data(), password.size());
    if (!made) {
        std::fprintf(stderr, "kavlune-ftpd: out of memory while hashing\n");
        return 1;
    }
    std::printf("%s\n", hash.c_str());
    return 0;
}

// What the command line asks for besides running the server.
enum class Action {
    Run,
    CheckConfig,
    AddAccount,
    RemoveAccount,
    ListAccounts,
    // The Windows service: registered, removed, or run as the service
    // control manager starts it (--service, which the registration names).
    InstallService,
    UninstallService,
    RunService,
};

int check_config(const std::string& configPath)
{
    ServerSettings settings;
    std::string error;
    if (!settings_load(configPath, &settings, &error)) {
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error.c_str());
        return 2;
    }
    std::printf("kavlune-ftpd: %s: the settings are valid (%zu account%s%s)\n", configPath.c_str(),
                settings.accounts.size(), settings.accounts.size() == 1 ? "" : "s",
                settings.anonymous.enabled ? ", anonymous access" : "");
    // Valid, but every failed login then waits for the costliest hash.
    const std::string costs = login_cost_warning(settings.accounts);
    if (!costs.empty())
        std::fprintf(stderr, "kavlune-ftpd: %s: warning: %s\n", configPath.c_str(), costs.c_str());
    const std::string warning = settings_warning(configPath, settings);
    if (!warning.empty())
        std::fprintf(stderr, "kavlune-ftpd: warning: %s\n", warning.c_str());
    return 0;
}

int usage_error(const char* what, const char* option)
{
    std::fprintf(stderr, "kavlune-ftpd: %s %s\n", what, option);
    print_usage(stderr);
    return 2;
}

// Runs the server on the settings file, in the console or in the window,
// until it stops; the exit code.
int run_server(const std::string& configPath, bool headless, int argc, char** argv)
{
    ServerSettings settings;
    std::string error;
    if (!settings_load(configPath, &settings, &error)) {
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error.c_str());
        return 2;
    }
    // Opened before anything else starts, so that a log that cannot be
    // written stops the program at once, with one line.
    if (!settings.transferLog.empty() && !transfer_log_open(settings.transferLog, &error)) {
        std::fprintf(stderr, "kavlune-ftpd: %s: transfer_log: %s\n", configPath.c_str(), error.c_str());
        return 2;
    }
    service_configure(configPath);
    // What the operator should know before serving: on standard error in
    // the console, in the log list of the window.
    std::vector<std::string> warnings;
    if (std::string warning = settings_warning(configPath, settings); !warning.empty())
        warnings.push_back(std::move(warning));
    int code = 0;
    if (windowed(headless)) {
        main_window_set_start_notes(std::move(warnings));
        code = run_window(argc, argv, std::move(settings));
    } else {
        for (const std::string& warning : warnings)
            std::fprintf(stderr, "kavlune-ftpd: warning: %s\n", warning.c_str());
        std::fflush(stderr);
        code = run_console(argc, argv, std::move(settings));
    }
    // The sessions have ended. What is still queued for standard output and
    // for the transfer log is written out by one deadline, so that a reader
    // that has stopped holds up the end by CONSOLE_FINISH_MS at most.
    const platform::Deadline writeOut = platform::Deadline::after_ms(CONSOLE_FINISH_MS);
    console_output_finish(writeOut);
    transfer_log_close(writeOut);
    return code;
}

// The settings file the service runs on (--service), for run_service.
std::string serviceSettings;

// The service's life, on the thread the service control manager gives it:
// its log file (service_log, else kavlune-ftpd.log beside the settings
// file) takes standard output and standard error, then the server runs as
// in the console. What stops it from starting goes to the event log too.
int run_service()
{
    ServerSettings settings;
    std::string error;
    if (!settings_load(serviceSettings, &settings, &error)) {
        platform::service_event_log_error("kavlune-ftpd: " + error);
        return 2;
    }
    std::string logFile = settings.serviceLog;
    if (logFile.empty()) {
        const std::filesystem::path settingsFile(std::u8string(serviceSettings.begin(), serviceSettings.end()));
        const std::u8string beside = (std::filesystem::absolute(settingsFile).parent_path() / "kavlune-ftpd.log")
                                         .generic_u8string();
        logFile.assign(beside.begin(), beside.end());
    }
    if (!platform::standard_streams_to_file(logFile, &error)) {
        platform::service_event_log_error("kavlune-ftpd: " + serviceSettings + ": service_log: " + logFile + ": " +
                                          error);
        return 2;
    }
    char program[] = "kavlune-ftpd";
    char* arguments[] = {program, nullptr};
    const int code = run_server(serviceSettings, true, 1, arguments);
    if (code != 0)
        platform::service_event_log_error("kavlune-ftpd: the service ended with exit code " + std::to_string(code) +
                                          "; " + logFile + " says why");
    return code;
}

int install_service(const std::string& configPath)
{
    ServerSettings settings;
    std::string error;
    if (!settings_load(configPath, &settings, &error)) {
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error.c_str());
        return 2;
    }
    if (!platform::service_register(configPath, &error)) {
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error.c_str());
        return 1;
    }
    std::printf("kavlune-ftpd: the service %.*s is registered with the settings %s; it starts at boot, or now "
                "with: sc start %.*s\n",
                static_cast<int>(platform::SERVICE_NAME.size()), platform::SERVICE_NAME.data(), configPath.c_str(),
                static_cast<int>(platform::SERVICE_NAME.size()), platform::SERVICE_NAME.data());
    return 0;
}

int uninstall_service()
{
    std::string error;
    if (!platform::service_unregister(&error)) {
        std::fprintf(stderr, "kavlune-ftpd: %s\n", error.c_str());
        return 1;
    }
    std::printf("kavlune-ftpd: the service %.*s is removed\n", static_cast<int>(platform::SERVICE_NAME.size()),
                platform::SERVICE_NAME.data());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string configPath;
    bool headless = false;
    Action action = Action::Run;
    std::string accountName;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (std::strcmp(option, "--version") == 0) {
            std::printf("%.*s %.*s\n", static_cast<int>(PRODUCT_DESCRIPTION.size()), PRODUCT_DESCRIPTION.data(),
                        static_cast<int>(PRODUCT_VERSION.size()), PRODUCT_VERSION.data());
            return 0;
        }
        if (std::strcmp(option, "--hash-password") == 0) {
            if (sodium_init() < 0)
                return 1;
            return hash_password();
        }
        Action given = Action::Run;
        if (std::strcmp(option, "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(option, "--config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
        } else if (std::strcmp(option, "--check-config") == 0) {
            given = Action::CheckConfig;
        } else if (std::strcmp(option, "--list-accounts") == 0) {
            given = Action::ListAccounts;
        } else if (platform::HAS_SERVICE_CONTROL && std::strcmp(option, "--install-service") == 0) {
            given = Action::InstallService;
        } else if (platform::HAS_SERVICE_CONTROL && std::strcmp(option, "--uninstall-service") == 0) {
            given = Action::UninstallService;
        } else if (platform::HAS_SERVICE_CONTROL && std::strcmp(option, "--service") == 0) {
            given = Action::RunService;
        } else if ((std::strcmp(option, "--add-account") == 0 || std::strcmp(option, "--remove-account") == 0) &&
                   i + 1 < argc) {
            given = option[2] == 'a' ? Action::AddAccount : Action::RemoveAccount;
            accountName = argv[++i];
        } else if (std::strcmp(option, "--config") == 0 || std::strcmp(option, "--add-account") == 0 ||
                   std::strcmp(option, "--remove-account") == 0) {
            return usage_error("missing value after", option);
        } else {
            return usage_error("unknown option", option);
        }
        if (given != Action::Run) {
            if (action != Action::Run)
                return usage_error("only one command at a time:", option);
            action = given;
        }
    }
    if (action == Action::UninstallService)
        return uninstall_service();
    if (configPath.empty()) {
        std::string error;
        const std::optional<std::string> found = default_settings(&error);
        if (!found) {
            std::fprintf(stderr, "kavlune-ftpd: %s\n", error.c_str());
            return 2;
        }
        configPath = *found;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "kavlune-ftpd: libsodium could not start\n");
        return 1;
    }
    switch (action) {
    case Action::Run:
        break;
    case Action::CheckConfig:
        return check_config(configPath);
    case Action::AddAccount:
        return accounts_add(configPath, accountName);
    case Action::RemoveAccount:
        return accounts_remove(configPath, accountName);
    case Action::ListAccounts:
        return accounts_list(configPath);
    case Action::InstallService:
        return install_service(configPath);
    case Action::UninstallService:
        return uninstall_service();
    case Action::RunService: {
        serviceSettings = configPath;
        std::string error;
        const int code = platform::service_dispatch(run_service, &error);
        if (code < 0) {
            std::fprintf(stderr, "kavlune-ftpd: --service: %s\n", error.c_str());
            return 2;
        }
        return code;
    }
    }

    return run_server(configPath, headless, argc, argv);
}
