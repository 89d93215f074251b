// Settings in TOML:
//
//   port = 2121                      # 1 to 65535, default 21
//   listen_address = "127.0.0.1"     # an IPv4 or IPv6 address, or a list of them; default "0.0.0.0"
//   root = "ftp-root"                # required; relative to this file's folder
//   profile = "standard"             # "classic" (default) or "standard"
//   max_clients = 50                 # sessions at once, 1 to 1000; default 5 (classic), 50 (standard)
//   passive_ports = [50000, 50099]   # ports of passive listeners; default any free port
//   passive_address = "203.0.113.7"  # the IPv4 address PASV announces; default the control connection's
//   passive_port_offset = 1000       # added to the port 227/229 announce (standard; needs passive_ports)
//   allow = ["192.0.2.0/24"]         # only these addresses and networks may connect; default every one
//   deny = ["192.0.2.66", "2001:db8::/32"]  # these may not (deny wins over allow)
//   max_clients_per_address = 5      # sessions of one address at once, 0 (default) for no limit of its own
//   proxy_protocol = true            # standard: every connection begins with a PROXY header (v1 or v2)
//   trusted_proxies = ["10.0.0.5"]   # ... sent by one of these, the balancers
//   status_listen = "127.0.0.1:9121" # OpenMetrics at http://ADDRESS:PORT/metrics; default off
//   login_timeout = 60               # seconds; each limit: a whole number >= 0, 0 turns it off
//   idle_timeout = 300
//   data_timeout = 60
//   login_failure_delay = 1
//   max_login_failures = 3
//   max_login_failures_per_address = 10
//   login_ban_seconds = 600
//   transfer_log = "xferlog"         # optional: one line per transfer; relative to this file's folder
//   send_method = "auto"             # how RETR sends: "auto" (default: the best measured here),
//                                    # "sendfile" (from the page cache) or "copy" (read, then send)
//   tls = "optional"                 # standard dialect: "off" (default), "optional" or "required"
//   tls_certificate = "cert.pem"     # with tls on: the chain, PEM; relative to this file's folder
//   tls_key = "key.pem"              # with tls on: its key, PEM, without a passphrase
//   implicit_tls_port = 990          # optional: a second port where TLS starts at the connect
//   tls_require_session_reuse = true # data connections resume their control connection's session
//   max_download_rate = 1000000      # bytes per second of each session's downloads; 0 (default): no
//   max_upload_rate = 1000000        # limit; else 8192 to 10000000000; the standard dialect only
//   [[account]]
//   name = "demo"                    # 1 to 20 characters, unique
//   password_hash = "$argon2id$..."  # from kavlune-ftpd --hash-password
//   root = "demo"                    # optional: the account's own root, relative to this file's folder
//   read_only = true                 # optional: nothing may be changed
//   quota_bytes = 1073741824         # optional, standard dialect: the most the root's files may hold
//   quota_files = 10000              # optional, standard dialect: the most entries it may hold
//   max_download_rate = 0            # optional: the account's own limits, in place of the server's
//   max_upload_rate = 500000
//   [anonymous]                      # standard dialect only: USER anonymous or ftp, any password
//   root = "pub"                     # required: the anonymous root, relative to this file's folder
//   read_only = true                 # the default: nothing may be changed (but see upload_dir)
//   upload_dir = "incoming"          # optional: a folder beneath that root where new names may
//                                    # be uploaded and nothing else is done
#include "app/settings.h"

#include "log/log.h"
#include "platform/endpoint.h"
#include "platform/named_file.h"
#include "platform/service_control.h"
#include "platform/tls.h"
#include "session/anonymous.h"
#include "session/password_cost.h"
#include "session/quota.h"
#include "session/transfer_pace.h"

#include <sodium.h>
#include <toml++/toml.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Writes the one error line: the file's path, the key and the problem. Keys,
// names and the parser's own descriptions can hold any byte of the file
// (the parser quotes a stray line feed as it is), so control bytes after the
// path are shown escaped and the line stays one line.
class Problem {
public:
    Problem(const std::string& path, std::string* error) : path_(path), error_(error) {}
    bool operator()(const std::string& key, const std::string& what) const
    {
        *error_ = path_ + ": " + log_display_text((key.empty() ? std::string() : key + ": ") + what);
        return false;
    }

private:
    const std::string& path_;
    std::string* error_;
};

const char* type_name(toml::node_type type)
{
    switch (type) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date or time";
    }
}

std::string wrong_type(const toml::node& node, const char* expected)
{
    return std::string("must be ") + expected + ", not " + type_name(node.type());
}

// A path of the settings (UTF-8 text) as the file system library takes it,
// and back as UTF-8 text with "/" between its parts, whatever the system's
// own code page and separator (on Windows, its ANSI code page and "\").
std::filesystem::path path_of_text(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string text_of_path(const std::filesystem::path& path)
{
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// A directory named by the settings, relative to the settings file's
// folder; empty with *problem set when it is not a directory.
std::string directory_of(const std::string& settingsPath, const std::string& text, std::string* problem)
{
    std::filesystem::path dir = path_of_text(text);
    if (dir.empty()) {
        *problem = "must name a directory";
        return {};
    }
    if (dir.is_relative())
        dir = std::filesystem::absolute(path_of_text(settingsPath)).parent_path() / dir;
    // Checked as the server will open it: "a/link/../b" is a/b, not the
    // parent of wherever the link leads.
    dir = dir.lexically_normal();
    platform::FileStatus info {};
    if (!platform::path_status(text_of_path(dir), &info)) {
        *problem = "directory " + text_of_path(dir) + " does not exist";
        return {};
    }
    if (!platform::is_directory(info)) {
        *problem = text_of_path(dir) + " is not a directory";
        return {};
    }
    return text_of_path(dir);
}

// A file the server will write, relative to the settings file's folder:
// its directory must exist, and it must not be a directory itself. Empty with
// *problem set otherwise.
std::string log_file_of(const std::string& settingsPath, const std::string& text, std::string* problem)
{
    std::filesystem::path file = path_of_text(text);
    if (file.empty() || !file.has_filename()) {
        *problem = "must name a file";
        return {};
    }
    if (file.is_relative())
        file = std::filesystem::absolute(path_of_text(settingsPath)).parent_path() / file;
    file = file.lexically_normal();
    platform::FileStatus info {};
    if (!platform::path_status(text_of_path(file.parent_path()), &info) || !platform::is_directory(info)) {
        *problem = "directory " + text_of_path(file.parent_path()) + " does not exist";
        return {};
    }
    if (platform::path_status(text_of_path(file), &info) && platform::is_directory(info)) {
        *problem = text_of_path(file) + " is a directory";
        return {};
    }
    return text_of_path(file);
}

// A file named by the settings, relative to the settings file's folder (not
// checked here: whoever reads it says what is wrong with it).
std::string file_path_of(const std::string& settingsPath, const std::string& text)
{
    std::filesystem::path file = path_of_text(text);
    if (file.is_relative())
        file = std::filesystem::absolute(path_of_text(settingsPath)).parent_path() / file;
    return text_of_path(file.lexically_normal());
}

// The session limits, each a whole number of seconds (or failures) >= 0.
struct LimitKey {
    const char* name;
    int SessionLimits::*field;
};
constexpr LimitKey LIMIT_KEYS[] = {
    {"login_timeout", &SessionLimits::loginTimeout},
    {"idle_timeout", &SessionLimits::idleTimeout},
    {"data_timeout", &SessionLimits::dataTimeout},
    {"login_failure_delay", &SessionLimits::loginFailureDelay},
    {"max_login_failures", &SessionLimits::maxLoginFailures},
    {"max_login_failures_per_address", &SessionLimits::maxLoginFailuresPerAddress},
    {"login_ban_seconds", &SessionLimits::loginBanSeconds},
};
// Large enough for any sensible limit, small enough for every deadline sum.
constexpr std::int64_t LIMIT_MAX = 86400 * 365;

// One listen address: numeric IPv4 or IPv6 text.
bool listen_address_of(const toml::node& node, platform::Endpoint* address, std::string* what)
{
    if (!node.is_string()) {
        *what = wrong_type(node, "a string");
        return false;
    }
    const std::string text = *node.value_exact<std::string>();
    const std::optional<platform::Endpoint> parsed = platform::Endpoint::parse(text, 0);
    if (!parsed) {
        *what = "\"" + text + "\" is not an IPv4 address or an IPv6 address";
        return false;
    }
    *address = *parsed;
    return true;
}

// listen_address: one address, or a list of 1 to MAX_LISTENERS different ones.
bool listen_addresses_of(const toml::node& node, std::vector<platform::Endpoint>* addresses, std::string* what)
{
    addresses->clear();
    if (const toml::array* list = node.as_array()) {
        if (list->empty()) {
            *what = "must name at least one address";
            return false;
        }
        if (list->size() > static_cast<std::size_t>(MAX_LISTENERS)) {
            *what = "may name at most " + std::to_string(MAX_LISTENERS) + " addresses";
            return false;
        }
        for (const toml::node& entry : *list) {
            platform::Endpoint address;
            if (!listen_address_of(entry, &address, what))
                return false;
            for (const platform::Endpoint& before : *addresses) {
                if (before == address) {
                    // Appended, not "\"" + text: GCC 12 at -O3 takes that
                    // for an overlapping copy (-Wrestrict) and the Release
                    // build fails.
                    *what = std::string(1, '"').append(address.address_text()).append("\" is given twice");
                    return false;
                }
            }
            addresses->push_back(address);
        }
        return true;
    }
    if (!node.is_string()) {
        *what = wrong_type(node, "a string or a list of strings");
        return false;
    }
    platform::Endpoint address;
    if (!listen_address_of(node, &address, what))
        return false;
    addresses->push_back(address);
    return true;
}

// A list of address rules (allow, deny, trusted_proxies): one address or
// network, or a list of 1 to ADDRESS_RULES_MAX of them.
bool address_rules_of(const toml::node& node, std::vector<AddressRule>* rules, std::string* what)
{
    rules->clear();
    const toml::array* list = node.as_array();
    if (list == nullptr && !node.is_string()) {
        *what = wrong_type(node, "a string or a list of strings");
        return false;
    }
    if (list != nullptr && list->empty()) {
        *what = "must name at least one address or network (leave the key out for none)";
        return false;
    }
    if (list != nullptr && list->size() > ADDRESS_RULES_MAX) {
        *what = "may name at most " + std::to_string(ADDRESS_RULES_MAX) + " addresses and networks";
        return false;
    }
    auto one = [&](const toml::node& entry) {
        if (!entry.is_string()) {
            *what = wrong_type(entry, "a string");
            return false;
        }
        const std::optional<AddressRule> rule = address_rule_parse(*entry.value_exact<std::string>(), what);
        if (!rule)
            return false;
        rules->push_back(*rule);
        return true;
    };
    if (list == nullptr)
        return one(node);
    for (const toml::node& entry : *list) {
        if (!one(entry))
            return false;
    }
    return true;
}

// status_listen = "ADDRESS:PORT", an IPv6 address in brackets ("[::1]:9121").
bool status_listen_of(const toml::node& node, platform::Endpoint* where, std::string* what)
{
    if (!node.is_string()) {
        *what = wrong_type(node, "a string");
        return false;
    }
    const std::string text = *node.value_exact<std::string>();
    const std::size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? std::string() : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    if (bracketed)
        address = address.substr(1, address.size() - 2);
    unsigned number = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
    const bool portFits = !port.empty() && port.size() <= 5 && parsed.ec == std::errc() &&
                          parsed.ptr == port.data() + port.size() && number >= 1 && number <= 65535;
    const std::optional<platform::Endpoint> endpoint =
        portFits ? platform::Endpoint::parse(address, static_cast<std::uint16_t>(number)) : std::nullopt;
    // An IPv6 address goes in brackets, so that its last colon is not read as the port's.
    const bool ipv6Text = address.find(':') != std::string::npos;
    if (!endpoint || ipv6Text != bracketed) {
        *what = "\"" + text + "\" is not ADDRESS:PORT (an IPv4 address, or an IPv6 one in brackets, and a port "
                "from 1 to 65535)";
        return false;
    }
    *where = *endpoint;
    return true;
}

// passive_ports = [min, max], 1024 <= min <= max <= 65535.
bool passive_ports_of(const toml::node& node, PassiveSettings* passive, std::string* what)
{
    const toml::array* list = node.as_array();
    if (list == nullptr || list->size() != 2 || !(*list)[0].is_integer() || !(*list)[1].is_integer()) {
        *what = "must be [lowest, highest], two port numbers";
        return false;
    }
    std::int64_t ports[2] = {*(*list)[0].value_exact<std::int64_t>(), *(*list)[1].value_exact<std::int64_t>()};
    for (std::int64_t port : ports) {
        if (port < 1024 || port > 65535) {
            *what = "must be from 1024 to 65535, not " + std::to_string(port);
            return false;
        }
    }
    if (ports[0] > ports[1]) {
        *what = "the lowest port " + std::to_string(ports[0]) + " is above the highest " + std::to_string(ports[1]);
        return false;
    }
    passive->portMin = static_cast<std::uint16_t>(ports[0]);
    passive->portMax = static_cast<std::uint16_t>(ports[1]);
    return true;
}

// A bandwidth limit: a whole number of bytes per second, 0 for none.
bool rate_of(const toml::node& node, std::uint64_t* rate, std::string* what)
{
    if (!node.is_integer()) {
        *what = wrong_type(node, "a whole number of bytes per second");
        return false;
    }
    const std::int64_t value = *node.value_exact<std::int64_t>();
    if (!rate_is_valid(value)) {
        *what = "must be 0 (no limit) or from " + std::to_string(RATE_LOWEST) + " to " +
                std::to_string(RATE_HIGHEST) + " bytes per second, not " + std::to_string(value);
        return false;
    }
    *rate = static_cast<std::uint64_t>(value);
    return true;
}

// The keys of the bandwidth limits, at the top and in an account.
constexpr const char* DOWNLOAD_RATE_KEY = "max_download_rate";
constexpr const char* UPLOAD_RATE_KEY = "max_upload_rate";

const LimitKey* find_limit(const std::string& name)
{
    for (const LimitKey& key : LIMIT_KEYS) {
        if (name == key.name)
            return &key;
    }
    return nullptr;
}

// The keys of the top of the file besides the limits. A key appended at the
// end of the file belongs, as TOML reads it, to the last [[account]]: such a
// key is named as what it is.
constexpr const char* TOP_LEVEL_KEYS[] = {
    "port",         "listen_address", "max_clients",     "passive_ports",           "passive_address",
    "root",         "transfer_log",   "profile",         "send_method",             "passive_port_offset",
    "allow",        "deny",           "proxy_protocol",  "max_clients_per_address", "trusted_proxies",
    "status_listen", "tls",           "tls_certificate", "tls_key",                 "implicit_tls_port",
    "tls_require_session_reuse",
};

// The problem of a setting that only the standard dialect has, given for
// the classic one.
std::string standard_only()
{
    return "is a setting of the standard dialect (set profile = \"standard\")";
}

// The Windows service's log (the activity log's lines, where a service has
// no console); a key of the Windows program only.
constexpr const char* SERVICE_LOG_KEY = "service_log";

bool is_top_level_key(const std::string& name)
{
    for (const char* key : TOP_LEVEL_KEYS) {
        if (name == key)
            return true;
    }
    if (platform::HAS_SERVICE_CONTROL && name == SERVICE_LOG_KEY)
        return true;
    return find_limit(name) != nullptr;
}

// The problem of a key that [anonymous] does not have.
std::string unknown_anonymous_key(const std::string& name)
{
    if (!is_top_level_key(name))
        return "unknown key";
    return "unknown key (" + name + " is a top-level setting: put it above [anonymous])";
}

// upload_dir: a folder beneath the anonymous root, named by a relative path
// of plain names ("incoming", "pub/incoming"), that is that folder itself
// and not a link to one elsewhere: the upload folder's rules go by its
// path, so no other path may lead to it. Its virtual path, or empty with
// *what set.
std::string upload_folder_of(const toml::node& node, const std::string& root, std::string* what)
{
    if (!node.is_string()) {
        *what = wrong_type(node, "a string");
        return {};
    }
    const std::string text = *node.value_exact<std::string>();
    if (text.empty() || text[0] == '/') {
        *what = "must name a folder inside the anonymous root, relative to it, not \"" + text + "\"";
        return {};
    }
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") {
            *what = "must be folder names separated by \"/\" (no \".\", \"..\" or empty ones), not \"" + text +
                    "\"";
            return {};
        }
        at = end + 1;
    }
    const std::filesystem::path folder = path_of_text(root) / path_of_text(text);
    platform::FileStatus info {};
    if (!platform::path_status(text_of_path(folder), &info) || !platform::is_directory(info)) {
        *what = "folder " + text_of_path(folder) + " does not exist";
        return {};
    }
    const std::optional<std::string> real = platform::resolved_path(text_of_path(folder));
    const std::optional<std::string> realRoot = platform::resolved_path(root);
    if (!real || !realRoot || path_of_text(*real) != path_of_text(*realRoot) / path_of_text(text)) {
        *what = text_of_path(folder) + " leads elsewhere through a symbolic link (name the folder itself)";
        return {};
    }
    return "/" + text;
}

// [anonymous]: its root (required), read_only (true unless set) and
// upload_dir (optional).
bool anonymous_of(const std::string& settingsPath, const toml::node& node, AnonymousSettings* anonymous,
                  const Problem& problem)
{
    const toml::table* table = node.as_table();
    if (table == nullptr)
        return problem("anonymous", "must be a table ([anonymous])");
    AnonymousSettings result;
    result.enabled = true;
    const toml::node* uploadDir = nullptr;
    for (auto&& [field, value] : *table) {
        const std::string fieldName(field.str());
        const std::string key = "anonymous." + fieldName;
        if (fieldName == "root") {
            if (!value.is_string())
                return problem(key, wrong_type(value, "a string"));
            std::string what;
            result.root = directory_of(settingsPath, *value.value_exact<std::string>(), &what);
            if (result.root.empty())
                return problem(key, what);
        } else if (fieldName == "read_only") {
            if (!value.is_boolean())
                return problem(key, wrong_type(value, "a boolean"));
            result.readOnly = *value.value_exact<bool>();
        } else if (fieldName == "upload_dir") {
            uploadDir = &value;
        } else {
            return problem(key, unknown_anonymous_key(fieldName));
        }
    }
    if (result.root.empty())
        return problem("anonymous.root", "is required");
    if (uploadDir != nullptr) {
        std::string what;
        result.uploadFolder = upload_folder_of(*uploadDir, result.root, &what);
        if (result.uploadFolder.empty())
            return problem("anonymous.upload_dir", what);
    }
    *anonymous = std::move(result);
    return true;
}

// quota_bytes, quota_files: a whole number from 1 to QUOTA_MAX.
bool quota_of(const toml::node& node, std::uint64_t* limit, std::string* what)
{
    if (!node.is_integer()) {
        *what = wrong_type(node, "a whole number");
        return false;
    }
    const std::int64_t value = *node.value_exact<std::int64_t>();
    if (value < 1 || static_cast<std::uint64_t>(value) > QUOTA_MAX) {
        *what = "must be from 1 to " + std::to_string(QUOTA_MAX) + " (leave it out for no quota), not " +
                std::to_string(value);
        return false;
    }
    *limit = static_cast<std::uint64_t>(value);
    return true;
}

// The problem of a key that an account does not have.
std::string unknown_account_key(const std::string& name)
{
    if (!is_top_level_key(name))
        return "unknown key";
    return "unknown key (" + name + " is a top-level setting: put it above the first [[account]])";
}

// The TLS settings as a whole, once the file has been read: TLS belongs to
// the standard dialect, its other keys need it on, it needs a certificate
// and a key, and those must serve (loaded and checked as the server will).
bool tls_settings_valid(const std::string& path, const ServerSettings& result, const std::vector<std::string>& keys,
                        std::string* error)
{
    Problem problem(path, error);
    const TlsSettings& tls = result.tls;
    if (result.profile != "standard") {
        for (const std::string& key : keys) {
            if (key != "tls" || tls.mode != TlsMode::Off)
                return problem(key, standard_only());
        }
        return true;
    }
    if (tls.mode == TlsMode::Off) {
        for (const std::string& key : keys) {
            if (key != "tls")
                return problem(key, "is set, but tls is \"off\" (set tls = \"optional\" or \"required\")");
        }
        return true;
    }
    const char* mode = tls.mode == TlsMode::Required ? "\"required\"" : "\"optional\"";
    if (tls.certificate.empty())
        return problem("tls_certificate", std::string("is required with tls = ") + mode);
    if (tls.key.empty())
        return problem("tls_key", std::string("is required with tls = ") + mode);
    if (tls.implicitPort == result.port)
        return problem("implicit_tls_port", "must differ from port (" + std::to_string(result.port) + ")");
    platform::TlsFile file = platform::TlsFile::Certificate;
    std::string what;
    if (!platform::tls_check_credentials(tls.certificate, tls.key, &file, &what))
        return problem(file == platform::TlsFile::Key ? "tls_key" : "tls_certificate", what);
    return true;
}

} // namespace

bool settings_hash_is_costly_enough(const std::string& hash)
{
    PasswordCost cost;
    return password_cost_of(hash, &cost) && cost.memoryKiB * 1024 >= PASSWORD_MEMORY_BYTES &&
           cost.passes >= PASSWORD_PASSES;
}

bool settings_is_password_hash(const std::string& text)
{
    if (text.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) != 0)
        return false;
    // needs_rehash answers -1 for a string it cannot parse as an Argon2id hash.
    return crypto_pwhash_argon2id_str_needs_rehash(text.c_str(), crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                                   crypto_pwhash_argon2id_MEMLIMIT_MIN) != -1;
}

std::string settings_anonymous_clash(const std::string& name)
{
    return "\"" + name + "\" is a name of the anonymous login ([anonymous]): give the account another name";
}

std::string settings_warning(const std::string& path, const ServerSettings& settings)
{
    if (!settings.accounts.empty() || settings.anonymous.enabled)
        return {};
    return log_display_text(path) + ": no [[account]]: nobody can log in (add one with kavlune-ftpd --config " +
           log_display_text(path) + " --add-account NAME)";
}

bool settings_load(const std::string& path, ServerSettings* settings, std::string* error)
{
    Problem problem(path, error);
    {
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(path_of_text(path), ec);
        if (status.type() == std::filesystem::file_type::not_found)
            return problem("", "no such settings file");
        if (!std::filesystem::is_regular_file(status))
            return problem("", ec ? "cannot be read: " + ec.message() : "is not a regular file");
        if (!platform::may_read(path))
            return problem("", std::string("cannot be read: ") + std::strerror(errno));
    }
    std::ifstream file(path_of_text(path), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad())
        return problem("", "cannot be read");
    return settings_load_text(path, text.str(), settings, error);
}

bool settings_load_text(const std::string& path, const std::string& content, ServerSettings* settings,
                        std::string* error)
{
    Problem problem(path, error);
    toml::table document;
    // The parser reports syntax errors by exception; none leaves this function.
    try {
        document = toml::parse(content, path);
    } catch (const toml::parse_error& failure) {
        std::ostringstream what;
        what << "line " << failure.source().begin.line << ": " << failure.description();
        return problem("", what.str());
    }

    ServerSettings result;
    bool haveRoot = false;
    bool haveMaxClients = false;
    // The TLS keys given, in the file's order.
    std::vector<std::string> tlsKeys;
    // The first key that sets a bandwidth limit, which only the standard
    // dialect has: the profile may come later in the file.
    std::string firstRateKey;
    auto note_rate = [&firstRateKey](const std::string& key, std::uint64_t rate) {
        if (rate != 0 && firstRateKey.empty())
            firstRateKey = key;
    };
    for (auto&& [key, node] : document) {
        const std::string name(key.str());
        if (name == "port") {
            auto value = node.value_exact<std::int64_t>();
            if (!node.is_integer())
                return problem(name, wrong_type(node, "an integer"));
            if (*value < 1 || *value > 65535)
                return problem(name, "must be from 1 to 65535, not " + std::to_string(*value));
            result.port = static_cast<std::uint16_t>(*value);
        } else if (name == "listen_address") {
            std::string what;
            if (!listen_addresses_of(node, &result.listenAddresses, &what))
                return problem(name, what);
        } else if (name == "max_clients") {
            if (!node.is_integer())
                return problem(name, wrong_type(node, "a whole number"));
            const std::int64_t value = *node.value_exact<std::int64_t>();
            if (value < 1 || value > SLOT_CAPACITY)
                return problem(name, "must be from 1 to " + std::to_string(SLOT_CAPACITY) + ", not " +
                                         std::to_string(value));
            result.maxClients = static_cast<int>(value);
            haveMaxClients = true;
        } else if (name == "passive_ports") {
            std::string what;
            if (!passive_ports_of(node, &result.passive, &what))
                return problem(name, what);
        } else if (name == "passive_address") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            const std::string text = *node.value_exact<std::string>();
            const std::optional<platform::Endpoint> address =
                platform::Endpoint::parse_as(platform::Endpoint::Family::IPv4, text, 0);
            if (!address)
                return problem(name, "\"" + text + "\" is not an IPv4 address");
            if (address->is_unspecified())
                return problem(name, "must name one host, not 0.0.0.0");
            result.passive.address = address->ipv4_address();
        } else if (name == "passive_port_offset") {
            if (!node.is_integer())
                return problem(name, wrong_type(node, "a whole number"));
            const std::int64_t value = *node.value_exact<std::int64_t>();
            if (value < -65535 || value > 65535)
                return problem(name, "must be from -65535 to 65535, not " + std::to_string(value));
            result.passive.portOffset = static_cast<int>(value);
        } else if (name == "allow" || name == "deny" || name == "trusted_proxies") {
            std::string what;
            std::vector<AddressRule>* rules = name == "allow"   ? &result.access.allow
                                              : name == "deny" ? &result.access.deny
                                                               : &result.proxy.trusted;
            if (!address_rules_of(node, rules, &what))
                return problem(name, what);
        } else if (name == "max_clients_per_address") {
            if (!node.is_integer())
                return problem(name, wrong_type(node, "a whole number"));
            const std::int64_t value = *node.value_exact<std::int64_t>();
            if (value < 0 || value > SLOT_CAPACITY)
                return problem(name, "must be from 0 (no limit of its own) to " + std::to_string(SLOT_CAPACITY) +
                                         ", not " + std::to_string(value));
            result.maxClientsPerAddress = static_cast<int>(value);
        } else if (name == "proxy_protocol") {
            if (!node.is_boolean())
                return problem(name, wrong_type(node, "a boolean"));
            result.proxy.enabled = *node.value_exact<bool>();
        } else if (name == "status_listen") {
            std::string what;
            platform::Endpoint where;
            if (!status_listen_of(node, &where, &what))
                return problem(name, what);
            result.statusListen = where;
        } else if (name == "root") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            std::string what;
            result.root = directory_of(path, *node.value_exact<std::string>(), &what);
            if (result.root.empty())
                return problem(name, what);
            haveRoot = true;
        } else if (name == "transfer_log") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            std::string what;
            result.transferLog = log_file_of(path, *node.value_exact<std::string>(), &what);
            if (result.transferLog.empty())
                return problem(name, what);
        } else if (name == "profile") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            const std::string value = *node.value_exact<std::string>();
            if (value != "classic" && value != "standard")
                return problem(name, "must be \"classic\" or \"standard\", not \"" + value + "\"");
            result.profile = value;
        } else if (name == "send_method") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            const std::string value = *node.value_exact<std::string>();
            if (value == "auto")
                result.sendMethod = platform::DEFAULT_SEND_METHOD;
            else if (value == "sendfile")
                result.sendMethod = platform::SendMethod::Sendfile;
            else if (value == "copy")
                result.sendMethod = platform::SendMethod::Copy;
            else
                return problem(name, "must be \"auto\", \"sendfile\" or \"copy\", not \"" + value + "\"");
        } else if (name == "tls") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            const std::string value = node.as_string()->get();
            if (value == "off")
                result.tls.mode = TlsMode::Off;
            else if (value == "optional")
                result.tls.mode = TlsMode::Optional;
            else if (value == "required")
                result.tls.mode = TlsMode::Required;
            else
                return problem(name, "must be \"off\", \"optional\" or \"required\", not \"" + value + "\"");
            tlsKeys.push_back(name);
        } else if (name == "tls_certificate" || name == "tls_key") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            const std::string text = node.as_string()->get();
            if (text.empty())
                return problem(name, "must name a file");
            (name == "tls_key" ? result.tls.key : result.tls.certificate) = file_path_of(path, text);
            tlsKeys.push_back(name);
        } else if (name == "implicit_tls_port") {
            if (!node.is_integer())
                return problem(name, wrong_type(node, "an integer"));
            const std::int64_t value = node.as_integer()->get();
            if (value < 1 || value > 65535)
                return problem(name, "must be from 1 to 65535, not " + std::to_string(value));
            result.tls.implicitPort = static_cast<std::uint16_t>(value);
            tlsKeys.push_back(name);
        } else if (platform::HAS_SERVICE_CONTROL && name == SERVICE_LOG_KEY) {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            std::string what;
            result.serviceLog = log_file_of(path, *node.value_exact<std::string>(), &what);
            if (result.serviceLog.empty())
                return problem(name, what);
        } else if (name == "tls_require_session_reuse") {
            if (!node.is_boolean())
                return problem(name, wrong_type(node, "a boolean"));
            result.tls.requireSessionReuse = node.as_boolean()->get();
            tlsKeys.push_back(name);
        } else if (name == DOWNLOAD_RATE_KEY || name == UPLOAD_RATE_KEY) {
            std::uint64_t& rate = name == DOWNLOAD_RATE_KEY ? result.rates.download : result.rates.upload;
            std::string what;
            if (!rate_of(node, &rate, &what))
                return problem(name, what);
            note_rate(name, rate);
        } else if (const LimitKey* limit = find_limit(name)) {
            if (!node.is_integer())
                return problem(name, wrong_type(node, "a whole number"));
            const std::int64_t value = *node.value_exact<std::int64_t>();
            if (value < 0 || value > LIMIT_MAX)
                return problem(name, "must be from 0 (off) to " + std::to_string(LIMIT_MAX) + ", not " +
                                         std::to_string(value));
            result.limits.*(limit->field) = static_cast<int>(value);
        } else if (name == "anonymous") {
            if (!anonymous_of(path, node, &result.anonymous, problem))
                return false;
        } else if (name == "account") {
            const toml::array* list = node.as_array();
            if (list == nullptr || !list->is_array_of_tables())
                return problem(name, "must be [[account]] tables");
            std::set<std::string> names;
            for (std::size_t index = 0; index < list->size(); ++index) {
                const toml::table& entry = *list->get(index)->as_table();
                const std::string where = "account[" + std::to_string(index + 1) + "]";
                Account account;
                bool haveName = false;
                bool haveHash = false;
                for (auto&& [field, value] : entry) {
                    const std::string fieldName(field.str());
                    if (fieldName == "name") {
                        if (!value.is_string())
                            return problem(where + ".name", wrong_type(value, "a string"));
                        account.name = *value.value_exact<std::string>();
                        haveName = true;
                    } else if (fieldName == "password_hash") {
                        if (!value.is_string())
                            return problem(where + ".password_hash", wrong_type(value, "a string"));
                        account.passwordHash = *value.value_exact<std::string>();
                        haveHash = true;
                    } else if (fieldName == "root") {
                        if (!value.is_string())
                            return problem(where + ".root", wrong_type(value, "a string"));
                        std::string what;
                        account.root = directory_of(path, *value.value_exact<std::string>(), &what);
                        if (account.root.empty())
                            return problem(where + ".root", what);
                    } else if (fieldName == "read_only") {
                        if (!value.is_boolean())
                            return problem(where + ".read_only", wrong_type(value, "a boolean"));
                        account.readOnly = *value.value_exact<bool>();
                    } else if (fieldName == "quota_bytes" || fieldName == "quota_files") {
                        std::string what;
                        std::uint64_t* quota = fieldName == "quota_bytes" ? &account.quotaBytes : &account.quotaFiles;
                        if (!quota_of(value, quota, &what))
                            return problem(where + "." + fieldName, what);
                    } else if (fieldName == DOWNLOAD_RATE_KEY || fieldName == UPLOAD_RATE_KEY) {
                        std::optional<std::uint64_t>& own =
                            fieldName == DOWNLOAD_RATE_KEY ? account.maxDownloadRate : account.maxUploadRate;
                        std::uint64_t rate = 0;
                        std::string what;
                        if (!rate_of(value, &rate, &what))
                            return problem(where + "." + fieldName, what);
                        own = rate;
                        note_rate(where + "." + fieldName, rate);
                    } else {
                        return problem(where + "." + fieldName, unknown_account_key(fieldName));
                    }
                }
                if (!haveName)
                    return problem(where, "has no name");
                if (!haveHash)
                    return problem(where, "has no password_hash");
                if (account.name.empty())
                    return problem(where + ".name", "must not be empty");
                if (account.name.size() > static_cast<std::size_t>(USER_NAME_MAX))
                    return problem(where + ".name", "is longer than 20 characters");
                if (account.name.find(' ') != std::string::npos)
                    return problem(where + ".name", "must not contain a space");
                if (!names.insert(account.name).second)
                    return problem(where + ".name", "\"" + account.name + "\" is given twice");
                if (!settings_is_password_hash(account.passwordHash))
                    return problem(where + ".password_hash",
                                   "is not an Argon2id hash string (make one with kavlune-ftpd --hash-password)");
                if (!settings_hash_is_costly_enough(account.passwordHash))
                    return problem(where + ".password_hash",
                                   "is cheaper than Argon2id with 19 MiB and 2 passes (make a new one with "
                                   "kavlune-ftpd --hash-password)");
                result.accounts.push_back(std::move(account));
            }
        } else {
            return problem(name, "unknown key");
        }
    }
    if (!haveRoot)
        return problem("root", "is required");
    const bool standard = result.profile == "standard";
    if (result.proxy.enabled && !standard)
        return problem("proxy_protocol", standard_only());
    if (result.proxy.enabled && result.proxy.trusted.empty())
        return problem("proxy_protocol", "needs trusted_proxies (the addresses of the balancers that send the header)");
    if (!result.proxy.enabled && !result.proxy.trusted.empty())
        return problem("trusted_proxies", "has no effect without proxy_protocol = true");
    if (result.passive.portOffset != 0) {
        if (!standard)
            return problem("passive_port_offset", standard_only());
        if (result.passive.portMin == 0)
            return problem("passive_port_offset", "needs passive_ports (the range it moves)");
        const int low = result.passive.portMin + result.passive.portOffset;
        const int high = result.passive.portMax + result.passive.portOffset;
        if (low < 1024 || high > 65535)
            return problem("passive_port_offset", "moves passive_ports to [" + std::to_string(low) + ", " +
                                                      std::to_string(high) + "], outside 1024 to 65535");
    }
    // Quotas are the standard dialect's: the classic one keeps its uploads as they were.
    if (!standard) {
        for (std::size_t index = 0; index < result.accounts.size(); ++index) {
            const Account& account = result.accounts[index];
            if (account.quotaBytes != 0 || account.quotaFiles != 0)
                return problem("account[" + std::to_string(index + 1) + "]." +
                                   (account.quotaBytes != 0 ? "quota_bytes" : "quota_files"),
                               standard_only());
        }
    }
    if (result.anonymous.enabled) {
        if (!standard)
            return problem("anonymous", standard_only());
        for (std::size_t index = 0; index < result.accounts.size(); ++index) {
            if (anonymous_login_name(result.accounts[index].name))
                return problem("account[" + std::to_string(index + 1) + "].name",
                               settings_anonymous_clash(result.accounts[index].name));
        }
    }
    if (!tls_settings_valid(path, result, tlsKeys, error))
        return false;
    // The classic dialect keeps its transfers as they are.
    if (!firstRateKey.empty() && result.profile != "standard")
        return problem(firstRateKey, "limits the standard dialect's transfers only (profile = \"standard\")");
    // The standard dialect's clients open several sessions each.
    if (!haveMaxClients)
        result.maxClients = result.profile == "standard" ? STANDARD_DEFAULT_MAX_CLIENTS : DEFAULT_MAX_CLIENTS;
    *settings = std::move(result);
    return true;
}
