// The path builder and the commands that work on names without a data
// connection: PWD, CWD, MKD, RMD and DELE. Every file operation is made
// beneath rootFd, so the kernel refuses what the text rules let through
// (an absolute name, a link that leads out of the root).
#include "session/paths.h"

#include "platform/file.h"
#include "session/commands.h"
#include "session/replies.h"
#include "session/session.h"
#include "session/slots.h"

#include <cstring>
#include <string_view>

namespace {

// CWD keeps every built path, and so every current directory, below this.
constexpr std::size_t PATH_LIMIT = 260;

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

bool has_parent_component(const char* name)
{
    const char* start = name;
    for (const char* c = name;; ++c) {
        if (*c == '\0' || is_separator(*c)) {
            if (c - start == 2 && start[0] == '.' && start[1] == '.')
                return true;
            if (*c == '\0')
                return false;
            start = c + 1;
        }
    }
}

void reply_current_dir(int slotIndex, char* reply)
{
    const std::string_view dir = slot_at(slotIndex).currentDir;
    char* next = reply;
    for (std::string_view part : {REPLY_CURRENT_DIR_PREFIX, dir, REPLY_CURRENT_DIR_SUFFIX}) {
        if (!part.empty())
            std::memcpy(next, part.data(), part.size());
        next += part.size();
    }
    *next = '\0';
}

// A name for MKD, RMD or DELE, resolved to its place on disk; the root itself
// is never the target of one of them.
bool resolve_target(int slotIndex, const char* name, char* reply, char* diskPath)
{
    return resolve_name(slotIndex, name, reply, diskPath) && !disk_path_is_root(diskPath);
}

} // namespace

bool build_path(int slotIndex, const char* name, char* out)
{
    if (has_parent_component(name))
        return false;
    const SessionSlot& slot = slot_at(slotIndex);
    const std::string_view root = rootDirectory;
    const std::string_view nameText = name;
    const bool fromRoot = name[0] == '\\';
    const bool atRoot = std::strcmp(slot.currentDir, "\\") == 0;
    const std::string_view current = fromRoot || atRoot ? std::string_view() : std::string_view(slot.currentDir);
    const std::string_view separator = fromRoot ? std::string_view() : std::string_view("\\");
    if (root.size() + current.size() + separator.size() + nameText.size() >= REPLY_BUFFER_SIZE)
        return false;
    char* next = out;
    for (std::string_view part : {root, current, separator, nameText}) {
        if (!part.empty())
            std::memcpy(next, part.data(), part.size());
        next += part.size();
    }
    if (next > out && next[-1] == '\\')
        --next;
    *next = '\0';
    return true;
}

bool disk_path_of(const char* builtPath, char* diskPath, std::size_t diskPathSize)
{
    const std::size_t rootLength = rootDirectory.size();
    if (std::strncmp(builtPath, rootDirectory.c_str(), rootLength) != 0 || diskPathSize < 2)
        return false;
    std::size_t length = 0;
    const char* c = builtPath + rootLength;
    while (*c != '\0') {
        while (is_separator(*c))
            ++c;
        const char* start = c;
        while (*c != '\0' && !is_separator(*c))
            ++c;
        const auto componentLength = static_cast<std::size_t>(c - start);
        if (componentLength == 0 || (componentLength == 1 && start[0] == '.'))
            continue;
        const std::size_t needed = (length > 0 ? 1 : 0) + componentLength;
        if (length + needed >= diskPathSize)
            return false;
        if (length > 0)
            diskPath[length++] = '/';
        std::memcpy(diskPath + length, start, componentLength);
        length += componentLength;
    }
    if (length == 0)
        diskPath[length++] = '.';
    diskPath[length] = '\0';
    return true;
}

bool disk_path_is_root(const char* diskPath)
{
    return std::strcmp(diskPath, ".") == 0;
}

bool resolve_name(int slotIndex, const char* name, char* out, char* diskPath)
{
    return build_path(slotIndex, name, out) && disk_path_of(out, diskPath, DISK_PATH_SIZE);
}

void cmd_pwd(int slotIndex, char* /*argument*/, char* reply)
{
    reply_current_dir(slotIndex, reply);
}

void cmd_cwd(int slotIndex, char* argument, char* reply)
{
    SessionSlot& slot = slot_at(slotIndex);
    if (argument_missing(argument)) {
        reply_current_dir(slotIndex, reply);
        return;
    }
    if (std::strcmp(argument, "..") == 0) {
        if (std::strcmp(slot.currentDir, "\\") == 0) {
            reply_set(reply, REPLY_NO_SUCH_DIR);
            return;
        }
        char* last = std::strrchr(slot.currentDir, '\\');
        if (last == slot.currentDir)
            std::strcpy(slot.currentDir, "\\");
        else
            *last = '\0';
        reply_set(reply, REPLY_DIR_CHANGED);
        return;
    }
    if (std::strcmp(argument, ".") == 0) {
        std::strcpy(slot.currentDir, "\\");
        reply_set(reply, REPLY_DIR_CHANGED);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    if (!resolve_name(slotIndex, argument, reply, diskPath) || std::strlen(reply) >= PATH_LIMIT ||
        !platform::path_exists_beneath(rootFd, diskPath)) {
        reply_set(reply, REPLY_NO_SUCH_DIR);
        return;
    }
    // The text kept is what the client typed, through the builder.
    const char* rest = reply + rootDirectory.size();
    std::strcpy(slot.currentDir, rest[0] == '\\' ? rest : "\\");
    reply_set(reply, REPLY_DIR_CHANGED);
}

void cmd_mkd(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
        reply_set(reply, REPLY_DIRNAME_REQUIRED);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    const bool done =
        resolve_target(slotIndex, argument, reply, diskPath) && platform::make_directory_beneath(rootFd, diskPath);
    reply_set(reply, done ? REPLY_DIR_CREATED : REPLY_DIR_FAILED);
}

void cmd_rmd(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
        reply_set(reply, REPLY_DIRNAME_REQUIRED);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    const bool done =
        resolve_target(slotIndex, argument, reply, diskPath) && platform::remove_directory_beneath(rootFd, diskPath);
    reply_set(reply, done ? REPLY_DIR_REMOVED : REPLY_DIR_FAILED);
}

void cmd_dele(int slotIndex, char* argument, char* reply)
{
    if (argument_missing(argument)) {
        reply_set(reply, REPLY_FILENAME_REQUIRED);
        return;
    }
    char diskPath[DISK_PATH_SIZE];
    const bool done =
        resolve_target(slotIndex, argument, reply, diskPath) && platform::delete_file_beneath(rootFd, diskPath);
    reply_set(reply, done ? REPLY_FILE_DELETED : REPLY_FILE_FAILED);
}
