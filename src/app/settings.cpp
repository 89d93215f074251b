// Settings in TOML:
//
//   port = 2121                      # 1 to 65535, default 21
//   listen_address = "127.0.0.1"     # an IPv4 address, default "0.0.0.0"
//   root = "ftp-root"                # required; relative to this file's folder
//   [[account]]
//   name = "demo"                    # 1 to 20 characters, unique
//   password_hash = "$argon2id$..."  # from kavlune-ftpd --hash-password
#include "app/settings.h"

#include <sodium.h>
#include <toml++/toml.h>

#include <arpa/inet.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

class Problem {
public:
    Problem(const std::string& path, std::string* error) : path_(path), error_(error) {}
    bool operator()(const std::string& key, const std::string& what) const
    {
        *error_ = path_ + ": " + (key.empty() ? std::string() : key + ": ") + what;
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

} // namespace

bool settings_is_password_hash(const std::string& text)
{
    if (text.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) != 0)
        return false;
    // needs_rehash answers -1 for a string it cannot parse as an Argon2id hash.
    return crypto_pwhash_argon2id_str_needs_rehash(text.c_str(), crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                                   crypto_pwhash_argon2id_MEMLIMIT_MIN) != -1;
}

bool settings_load(const std::string& path, ServerSettings* settings, std::string* error)
{
    Problem problem(path, error);
    toml::table document;
    {
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(path, ec);
        if (status.type() == std::filesystem::file_type::not_found)
            return problem("", "no such settings file");
        if (!std::filesystem::is_regular_file(status))
            return problem("", ec ? "cannot be read: " + ec.message() : "is not a regular file");
        if (::access(path.c_str(), R_OK) != 0)
            return problem("", std::string("cannot be read: ") + std::strerror(errno));
    }
    // The parser reports syntax errors by exception; none leaves this function.
    try {
        document = toml::parse_file(path);
    } catch (const toml::parse_error& failure) {
        std::ostringstream what;
        what << "line " << failure.source().begin.line << ": " << failure.description();
        return problem("", what.str());
    }

    ServerSettings result;
    bool haveRoot = false;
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
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            const std::string text = *node.value_exact<std::string>();
            in_addr address{};
            if (inet_pton(AF_INET, text.c_str(), &address) != 1)
                return problem(name, "\"" + text + "\" is not an IPv4 address");
            result.listenAddress = address.s_addr;
        } else if (name == "root") {
            if (!node.is_string())
                return problem(name, wrong_type(node, "a string"));
            std::filesystem::path root(*node.value_exact<std::string>());
            if (root.empty())
                return problem(name, "must name a directory");
            if (root.is_relative())
                root = std::filesystem::absolute(path).parent_path() / root;
            // Checked as the server will open it: "a/link/../b" is a/b, not
            // the parent of wherever the link leads.
            root = root.lexically_normal();
            struct stat info {};
            if (::stat(root.c_str(), &info) != 0)
                return problem(name, "directory " + root.string() + " does not exist");
            if (!S_ISDIR(info.st_mode))
                return problem(name, root.string() + " is not a directory");
            result.root = root.string();
            haveRoot = true;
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
                    } else {
                        return problem(where + "." + fieldName, "unknown key");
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
                result.accounts.push_back(std::move(account));
            }
        } else {
            return problem(name, "unknown key");
        }
    }
    if (!haveRoot)
        return problem("root", "is required");
    *settings = std::move(result);
    return true;
}
