// Fuzzes the settings loader: settings_load on the input, written to a
// settings file in a temporary folder that also holds two directories
// ("root", "demo") and a plain file ("plain.txt") for relative roots to name.
//
// Invariants:
//   - settings_load never crashes and never lets an exception out;
//   - it fails with one line that begins with the file's path and ": ",
//     with no control byte after it, and leaves the settings as they were;
//   - or it succeeds with settings the server can start from: a port from 1
//     to 65535, an absolute root that is a directory, limits from 0, the
//     classic or the standard dialect, 1 to MAX_LISTENERS listen addresses,
//     max_clients from 1 to SLOT_CAPACITY, no passive port range or one from
//     1024 up, no transfer log or one at an absolute
//     path in an existing directory that is not a directory itself, and
//     accounts with a unique name of 1 to 20 characters without spaces, a
//     verifiable Argon2id hash string of at least the accepted cost, and no
//     root of their own or an absolute directory.
#include "fuzz_check.h"

#include "app/settings.h"
#include "server/server.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder and its settings file, made once per process and removed at exit.
struct Folder {
    std::string dir;
    std::string path;
    int fd = -1;

    Folder()
    {
        // In memory where there is a tmpfs: a file system on disk makes the
        // write of every input cost five times the load itself.
        std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        pattern += "/kavlune-fuzz-settings-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make the temporary folder");
        dir = pattern;
        path = dir + "/settings.toml";
        FUZZ_CHECK(::mkdir((dir + "/root").c_str(), 0700) == 0, "cannot make root");
        FUZZ_CHECK(::mkdir((dir + "/demo").c_str(), 0700) == 0, "cannot make demo");
        const int plain = ::open((dir + "/plain.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        FUZZ_CHECK(plain >= 0, "cannot make plain.txt");
        ::close(plain);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FUZZ_CHECK(fd >= 0, "cannot make the settings file");
    }
    ~Folder()
    {
        ::close(fd);
        for (const char* name : {"/settings.toml", "/plain.txt"})
            ::unlink((dir + name).c_str());
        for (const char* name : {"/root", "/demo", ""})
            ::rmdir((dir + name).c_str());
    }

    void write(const std::uint8_t* data, std::size_t size) const
    {
        FUZZ_CHECK(::ftruncate(fd, 0) == 0, "cannot empty the settings file");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t written = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            FUZZ_CHECK(written > 0, "cannot write the settings file");
            done += static_cast<std::size_t>(written);
        }
    }
};

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void check_limit(int value)
{
    FUZZ_CHECK(value >= 0, "a negative limit was accepted");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Folder folder;
    folder.write(data, size);

    ServerSettings settings;
    settings.port = 4321;
    settings.root = "untouched";
    std::string error;
    if (!settings_load(folder.path, &settings, &error)) {
        const std::string prefix = folder.path + ": ";
        FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0, "the error does not begin with the path");
        FUZZ_CHECK(error.size() > prefix.size(), "the error says nothing");
        FUZZ_CHECK(std::none_of(error.begin() + static_cast<std::ptrdiff_t>(prefix.size()), error.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
                   "a control byte in the error, which is not one line then");
        FUZZ_CHECK(settings.port == 4321 && settings.root == "untouched" && settings.accounts.empty() &&
                       settings.transferLog.empty() && settings.profile == "classic",
                   "a failed load changed the settings");
        return 0;
    }
    FUZZ_CHECK(error.empty(), "a successful load left an error");
    FUZZ_CHECK(settings.port >= 1, "port 0 was accepted");
    FUZZ_CHECK(!settings.root.empty() && settings.root[0] == '/', "the root is not absolute");
    FUZZ_CHECK(is_directory(settings.root), "the root is not a directory");
    FUZZ_CHECK(settings.profile == "classic" || settings.profile == "standard", "an unknown dialect");
    FUZZ_CHECK(!settings.listenAddresses.empty() && settings.listenAddresses.size() <= MAX_LISTENERS,
               "no listen address, or too many");
    FUZZ_CHECK(settings.maxClients >= 1 && settings.maxClients <= SLOT_CAPACITY, "max_clients out of range");
    const PassiveSettings& passive = settings.passive;
    FUZZ_CHECK((passive.portMin == 0 && passive.portMax == 0) ||
                   (passive.portMin >= 1024 && passive.portMin <= passive.portMax),
               "passive ports out of range");
    if (!settings.transferLog.empty()) {
        const std::string& log = settings.transferLog;
        const std::size_t slash = log.rfind('/');
        FUZZ_CHECK(log[0] == '/' && slash != std::string::npos && slash + 1 < log.size(),
                   "the transfer log is not an absolute file name");
        FUZZ_CHECK(is_directory(slash == 0 ? "/" : log.substr(0, slash)), "the transfer log's folder does not exist");
        FUZZ_CHECK(!is_directory(log), "the transfer log is a directory");
    }
    check_limit(settings.limits.loginTimeout);
    check_limit(settings.limits.idleTimeout);
    check_limit(settings.limits.dataTimeout);
    check_limit(settings.limits.loginFailureDelay);
    check_limit(settings.limits.maxLoginFailures);
    std::set<std::string> names;
    for (const Account& account : settings.accounts) {
        FUZZ_CHECK(!account.name.empty() && account.name.size() <= USER_NAME_MAX, "account name length");
        FUZZ_CHECK(account.name.find(' ') == std::string::npos, "account name with a space");
        FUZZ_CHECK(names.insert(account.name).second, "account name given twice");
        FUZZ_CHECK(settings_is_password_hash(account.passwordHash), "not a hash string");
        FUZZ_CHECK(settings_hash_is_costly_enough(account.passwordHash), "a cheap hash was accepted");
        FUZZ_CHECK(account.root.empty() || (account.root[0] == '/' && is_directory(account.root)),
                   "the account's root is not an absolute directory");
    }
    return 0;
}
