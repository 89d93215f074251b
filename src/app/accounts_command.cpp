// The account commands: finding the [[account]] blocks in the settings text
// by the parser's own positions, inserting and removing them line by line,
// and replacing the file atomically under a lock on it.
#include "app/accounts_command.h"

#include "app/password.h"
#include "app/settings.h"
#include "platform/named_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace {

// How often a lock is taken again when the file was replaced while waiting.
constexpr int LOCK_ATTEMPTS = 5;

void say(std::FILE* to, const std::string& line)
{
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
}

void say_error(const std::string& line)
{
    say(stderr, "kavlune-ftpd: " + line);
}

// ---------------------------------------------------------------- the text

// The text as lines, each with its own line ending (the last may have none).
struct TextLines {
    std::vector<std::string> lines;
    std::string eol = "\n"; // the ending that new lines get: the file's own
};

TextLines split_lines(const std::string& text)
{
    TextLines result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        result.lines.push_back(text.substr(start, end - start));
        start = end;
    }
    if (!result.lines.empty() && result.lines[0].size() >= 2 &&
        result.lines[0].compare(result.lines[0].size() - 2, 2, "\r\n") == 0)
        result.eol = "\r\n";
    return result;
}

std::string join_lines(const TextLines& text)
{
    std::string joined;
    for (const std::string& line : text.lines)
        joined += line;
    return joined;
}

std::string_view trimmed(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = line.find_last_not_of(" \t\r\n");
    return line.substr(first, last - first + 1);
}

bool is_blank(const std::string& line)
{
    return trimmed(line).empty();
}

bool is_comment(const std::string& line)
{
    return !trimmed(line).empty() && trimmed(line).front() == '#';
}

bool ends_with_newline(const std::string& line)
{
    return !line.empty() && line.back() == '\n';
}

// A TOML basic string holding text, which has only printable ASCII.
std::string toml_string(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// ---------------------------------------------------------------- where the accounts are

// One [[account]] table: its header line and the last line of its values
// (1-based, as the parser counts).
struct AccountBlock {
    std::string name;
    std::size_t header = 0;
    std::size_t last = 0;
};

struct Layout {
    std::vector<AccountBlock> blocks; // in the order of the file
    // Every line that holds a header or part of a value.
    std::set<std::size_t> occupied;
    bool inlineAccounts = false;
};

void occupy(Layout* layout, const toml::node& node)
{
    for (std::size_t line = node.source().begin.line; line <= node.source().end.line; ++line)
        layout->occupied.insert(line);
}

// The parser reports syntax errors by exception; none leaves this function.
bool read_layout(const std::string& text, const std::string& path, Layout* layout, std::string* error)
{
    toml::table document;
    try {
        document = toml::parse(text, path);
    } catch (const toml::parse_error& failure) {
        *error = path + ": line " + std::to_string(failure.source().begin.line) + ": " +
                 std::string(failure.description());
        return false;
    }
    for (auto&& [key, node] : document) {
        const toml::array* list = node.as_array();
        if (key.str() != "account" || list == nullptr) {
            occupy(layout, node);
            continue;
        }
        for (const toml::node& element : *list) {
            const toml::table* table = element.as_table();
            if (table == nullptr || table->is_inline()) {
                layout->inlineAccounts = true;
                occupy(layout, element);
                continue;
            }
            AccountBlock block;
            block.header = table->source().begin.line;
            block.last = block.header;
            layout->occupied.insert(block.header);
            for (auto&& [field, value] : *table) {
                occupy(layout, value);
                block.last = std::max<std::size_t>(block.last, value.source().end.line);
                if (field.str() == "name" && value.is_string())
                    block.name = *value.value_exact<std::string>();
            }
            layout->blocks.push_back(block);
        }
    }
    return true;
}

// The text with a block for the account inserted: after the last account's
// block, or at the end when there is none, one blank line before it.
std::string text_with_account(const std::string& text, const Layout& layout, const std::string& name,
                              const std::string& hash)
{
    TextLines edited = split_lines(text);
    std::vector<std::string> block = {
        "[[account]]" + edited.eol,
        "name = " + toml_string(name) + edited.eol,
        "password_hash = " + toml_string(hash) + edited.eol,
    };
    std::size_t at = layout.blocks.empty() ? edited.lines.size() : layout.blocks.back().last;
    if (at > 0 && !ends_with_newline(edited.lines[at - 1]))
        edited.lines[at - 1] += edited.eol;
    if (at > 0 && !is_blank(edited.lines[at - 1]))
        block.insert(block.begin(), edited.eol);
    edited.lines.insert(edited.lines.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
    return join_lines(edited);
}

// The text without the account's block, the comment lines right above it
// (they describe it), and one blank line that set it apart.
std::string text_without_account(const std::string& text, const Layout& layout, const AccountBlock& block)
{
    TextLines edited = split_lines(text);
    // Lines from - 1 to to - 1 (0-based) go; nothing above the line before
    // from holds a value of something else.
    std::size_t from = block.header;
    const auto above = layout.occupied.lower_bound(block.header);
    const std::size_t previous = above == layout.occupied.begin() ? 0 : *std::prev(above);
    while (from - 1 > previous && is_comment(edited.lines[from - 2]))
        --from;
    std::size_t to = std::min(block.last, edited.lines.size());
    if (from - 1 > previous && is_blank(edited.lines[from - 2]))
        --from;
    else if (to < edited.lines.size() && is_blank(edited.lines[to]) && layout.occupied.count(to + 1) == 0)
        ++to;
    edited.lines.erase(edited.lines.begin() + static_cast<std::ptrdiff_t>(from - 1),
                       edited.lines.begin() + static_cast<std::ptrdiff_t>(to));
    return join_lines(edited);
}

// ---------------------------------------------------------------- the file

// The lock on the settings file, held for as long as this lives, with the
// text read under it.
class SettingsLock {
public:
    // Resolves path (a link is followed: its target is edited), opens and
    // locks it. The exit code and *error when that fails, else 0.
    int acquire(const std::string& path, std::string* error)
    {
        const std::optional<std::string> resolved = platform::resolved_path(path);
        if (!resolved) {
            *error = path + ": cannot be opened: " + std::strerror(errno);
            return EXIT_REFUSED;
        }
        path_ = *resolved;
        for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
            file_ = platform::open_for_reading(path_);
            if (!file_.valid()) {
                *error = path_ + ": cannot be opened: " + std::strerror(errno);
                return EXIT_REFUSED;
            }
            switch (platform::lock_exclusive_now(file_)) {
            case platform::LockResult::Locked: break;
            case platform::LockResult::Busy:
                *error = path_ + ": is being changed by another program right now; try again";
                return EXIT_BUSY;
            case platform::LockResult::Failed:
                *error = path_ + ": cannot be locked: " + std::strerror(errno);
                return EXIT_BUSY;
            }
            // Locked; but if another edit replaced the file meanwhile, the
            // lock is on the old one.
            platform::FileStatus named {};
            if (platform::open_file_status(file_, &info_) && platform::path_status(path_, &named) &&
                platform::same_file(named, info_))
                return read_text(error);
        }
        *error = path_ + ": is being changed by another program right now; try again";
        return EXIT_BUSY;
    }

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const platform::FileStatus& info() const { return info_; }
    // The locked file, for its replacement.
    [[nodiscard]] platform::Descriptor* file() { return &file_; }

private:
    int read_text(std::string* error)
    {
        if (platform::read_to_end(file_, &text_))
            return 0;
        *error = path_ + ": cannot be read: " + std::strerror(errno);
        return EXIT_REFUSED;
    }

    std::string path_;
    platform::Descriptor file_;
    platform::FileStatus info_ {};
    std::string text_;
};

// A new file beside the settings, removed again unless it has been renamed
// over them.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        file_.close();
        if (!path_.empty() && !kept_)
            platform::remove_path_failok(path_);
    }

    bool create(const std::string& folder, const std::string& name)
    {
        std::string pattern = folder + "/." + name + ".XXXXXX";
        file_ = platform::create_unique_file(&pattern);
        if (!file_.valid())
            return false;
        path_ = pattern;
        return true;
    }
    [[nodiscard]] const platform::Descriptor& file() const { return file_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    void close() { file_.close(); }
    void keep() { kept_ = true; }

private:
    platform::Descriptor file_;
    std::string path_;
    bool kept_ = false;
};

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A settings file that may be replaced: the file itself writable (a file
// without any write permission counts as read-only, for root too) and its
// folder writable, since the new file is made there.
bool check_writable(const std::string& named, std::string* error)
{
    const std::optional<std::string> resolved = platform::resolved_path(named);
    if (!resolved) {
        *error = named + ": cannot be opened: " + std::strerror(errno);
        return false;
    }
    const std::string& path = *resolved;
    platform::FileStatus info {};
    if (!platform::path_status(path, &info)) {
        *error = path + ": cannot be opened: " + std::strerror(errno);
        return false;
    }
    const platform::FileMode mode = platform::file_mode(info);
    constexpr platform::FileMode ANY_WRITE =
        platform::MODE_OWNER_WRITE | platform::MODE_GROUP_WRITE | platform::MODE_OTHERS_WRITE;
    if ((mode & ANY_WRITE) == 0) {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & platform::MODE_PERMISSIONS));
        *error = path + ": is not writable (mode " + text + ")";
        return false;
    }
    if (!platform::may_write(path)) {
        *error = path + ": is not writable: " + std::strerror(errno);
        return false;
    }
    const std::string folder = folder_of(path);
    if (!platform::may_change_folder(folder)) {
        *error = path + ": its folder " + folder + " is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool same_account(const Account& a, const Account& b)
{
    return a.name == b.name && a.passwordHash == b.passwordHash && a.root == b.root && a.readOnly == b.readOnly;
}

// Writes text as the new settings file of lock, once it has been loaded
// with the settings loader (as the file named named, whose folder relative
// paths are taken from) and found to hold exactly the accounts expected: a
// new file in the same folder as the old one, with its mode, owner and
// group, synced, then renamed over it. The exit code.
int replace_settings(SettingsLock& lock, const std::string& named, const std::string& text,
                     const std::vector<Account>& expected)
{
    const std::string& path = lock.path();
    ServerSettings loaded;
    std::string error;
    if (!settings_load_text(named, text, &loaded, &error)) {
        say_error("the edited settings would not load, nothing was changed: " + error);
        return EXIT_REFUSED;
    }
    const bool asExpected =
        loaded.accounts.size() == expected.size() &&
        std::equal(loaded.accounts.begin(), loaded.accounts.end(), expected.begin(), same_account);
    if (!asExpected) {
        say_error(path + ": the edited settings would not hold the accounts they should; nothing was changed");
        return EXIT_REFUSED;
    }

    const std::string folder = folder_of(path);
    TempFile temp;
    if (!temp.create(folder, file_name_of(path))) {
        say_error(path + ": no new file can be made in " + folder + ": " + std::strerror(errno));
        return EXIT_REFUSED;
    }
    const platform::FileStatus& old = lock.info();
    if (!platform::set_permissions_like(temp.file(), old)) {
        say_error(path + ": the new file cannot get the old one's mode: " + std::strerror(errno));
        return EXIT_BUSY;
    }
    if (!platform::set_owner_like(temp.file(), old)) {
        say_error(path + ": the new file cannot get the old one's owner and group: " + std::strerror(errno));
        return EXIT_REFUSED;
    }
    if (!platform::write_all(temp.file(), text.data(), text.size()) || !platform::sync_file(temp.file())) {
        say_error(path + ": the new settings cannot be written: " + std::strerror(errno));
        return EXIT_BUSY;
    }
    temp.close();
    if (!platform::replace_held_file(temp.path(), path, lock.file())) {
        say_error(path + ": cannot be replaced: " + std::strerror(errno));
        return EXIT_BUSY;
    }
    temp.keep();
    // The rename itself reaches the disk with the folder.
    platform::sync_folder(folder);
    return 0;
}

// The settings at path, loaded; prints the loader's line when they do not load.
bool load(const std::string& path, ServerSettings* settings)
{
    std::string error;
    if (settings_load(path, settings, &error))
        return true;
    say_error(error);
    return false;
}

const Account* find_account(const std::vector<Account>& accounts, const std::string& name)
{
    for (const Account& account : accounts) {
        if (account.name == name)
            return &account;
    }
    return nullptr;
}

// A name that --add-account writes: what USER can send, 1 to 20 printable
// ASCII characters without spaces.
bool name_is_valid(const std::string& name)
{
    if (name.empty() || name.size() > static_cast<std::size_t>(USER_NAME_MAX))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Locks the settings and reads where their accounts are; the exit code, 0
// when all is ready for the edit.
int lock_and_read(const std::string& path, SettingsLock* lock, ServerSettings* current, Layout* layout)
{
    std::string error;
    if (const int code = lock->acquire(path, &error); code != 0) {
        say_error(error);
        return code;
    }
    // Read again under the lock: another edit may have come in between.
    if (!settings_load_text(path, lock->text(), current, &error)) {
        say_error(error);
        return EXIT_REFUSED;
    }
    if (!read_layout(lock->text(), lock->path(), layout, &error)) {
        say_error(error);
        return EXIT_REFUSED;
    }
    if (layout->inlineAccounts) {
        say_error(lock->path() + ": account: the accounts are written as an inline array; change them by hand");
        return EXIT_REFUSED;
    }
    return 0;
}

} // namespace

int accounts_add(const std::string& settingsPath, const std::string& name)
{
    if (!name_is_valid(name)) {
        say_error("--add-account: the name must be 1 to 20 printable ASCII characters without spaces");
        return EXIT_REFUSED;
    }
    ServerSettings current;
    if (!load(settingsPath, &current))
        return EXIT_REFUSED;
    if (find_account(current.accounts, name) != nullptr) {
        say_error(settingsPath + ": account \"" + name + "\" exists already");
        return EXIT_REFUSED;
    }
    std::string error;
    if (!check_writable(settingsPath, &error)) {
        say_error(error);
        return EXIT_REFUSED;
    }

    std::string hash;
    {
        Secret password;
        const PasswordInput input = password_read(&password);
        if (input != PasswordInput::Read) {
            say_error(password_input_problem(input));
            return EXIT_REFUSED;
        }
        if (!password_hash_make(password.view(), &hash)) {
            say_error("out of memory while hashing");
            return EXIT_BUSY;
        }
    }

    SettingsLock lock;
    Layout layout;
    if (const int code = lock_and_read(settingsPath, &lock, &current, &layout); code != 0)
        return code;
    if (find_account(current.accounts, name) != nullptr) {
        say_error(lock.path() + ": account \"" + name + "\" exists already");
        return EXIT_REFUSED;
    }
    std::vector<Account> expected = current.accounts;
    Account added;
    added.name = name;
    added.passwordHash = hash;
    expected.push_back(added);
    const std::string edited = text_with_account(lock.text(), layout, name, hash);
    if (const int code = replace_settings(lock, settingsPath, edited, expected); code != 0)
        return code;
    say(stdout, "kavlune-ftpd: account " + name + " added to " + lock.path() +
                    "; a running server takes it up when it reloads (SIGHUP)");
    return 0;
}

int accounts_remove(const std::string& settingsPath, const std::string& name)
{
    ServerSettings current;
    if (!load(settingsPath, &current))
        return EXIT_REFUSED;
    if (find_account(current.accounts, name) == nullptr) {
        say_error(settingsPath + ": there is no account \"" + name + "\"");
        return EXIT_REFUSED;
    }
    std::string error;
    if (!check_writable(settingsPath, &error)) {
        say_error(error);
        return EXIT_REFUSED;
    }

    SettingsLock lock;
    Layout layout;
    if (const int code = lock_and_read(settingsPath, &lock, &current, &layout); code != 0)
        return code;
    const auto block = std::find_if(layout.blocks.begin(), layout.blocks.end(),
                                    [&](const AccountBlock& b) { return b.name == name; });
    if (block == layout.blocks.end()) {
        say_error(lock.path() + ": there is no account \"" + name + "\"");
        return EXIT_REFUSED;
    }
    std::vector<Account> expected;
    for (const Account& account : current.accounts) {
        if (account.name != name)
            expected.push_back(account);
    }
    const std::string edited = text_without_account(lock.text(), layout, *block);
    if (const int code = replace_settings(lock, settingsPath, edited, expected); code != 0)
        return code;
    say(stdout, "kavlune-ftpd: account " + name + " removed from " + lock.path() +
                    "; a running server drops it when it reloads (SIGHUP), its open sessions carry on");
    return 0;
}

int accounts_list(const std::string& settingsPath)
{
    ServerSettings current;
    if (!load(settingsPath, &current))
        return EXIT_REFUSED;
    for (const Account& account : current.accounts) {
        std::printf("%s\t%s\t%s\n", account.name.c_str(), account.root.empty() ? "-" : account.root.c_str(),
                    account.readOnly ? "read-only" : "read-write");
    }
    std::fflush(stdout);
    return 0;
}
