// Fuzzes the path builder: build_path and disk_path_of on a slot whose
// current directory, and the session's root directory, come from the input.
//
// Input: one byte choosing the root directory, one byte choosing the size of
// the disk path buffer, one byte saying how many times the name is repeated
// (below 0xF0: once; from 0xF0 on, 2 to 65536 times, to just past 64 KiB, so that
// names too long for the reply buffer and the disk path are reached), then
// the current directory and the name, separated by a NUL byte (no NUL: the
// name alone). A current directory
// that CWD could never leave (not starting with a backslash, too long, or
// with a ".." component) is replaced by the root's "\".
//
// Invariants:
//   - a refused name has a ".." component or does not fit the reply buffer;
//     an accepted one has no ".." component and its built path begins with
//     the session's root directory and fits;
//   - a disk path never has a ".." component, an empty or "." component,
//     a backslash or a leading "/", and always fits its buffer; it is the
//     client's path relative to the root with backslashes and slashes as
//     separators, or "." for the root itself;
//   - disk_path_of refuses only a path that does not fit.
#include "fuzz_check.h"

#include "session/paths.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// Calls visit with each component of a client path, splitting at
// backslashes and slashes; stops early when visit returns false.
template <typename Visit>
void for_each_component(std::string_view text, Visit visit)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i])) {
            if (!visit(text.substr(start, i - start)))
                return;
            start = i + 1;
        }
    }
}

bool has_parent(std::string_view text)
{
    bool found = false;
    for_each_component(text, [&](std::string_view part) {
        found = part == "..";
        return !found;
    });
    return found;
}

// Roots as the settings loader leaves them: absolute and normal, "/" alone
// included, and one long enough that a long name no longer fits.
const std::array<std::string, 4> ROOTS = {"/srv/ftp", "/", "/tmp/kavlune root.d", "/" + std::string(4000, 'r')};

char out[REPLY_BUFFER_SIZE];
char diskPath[DISK_PATH_SIZE];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int slotIndex = 0;
    const std::string& root = ROOTS[data[0] % ROOTS.size()];
    session_state(slotIndex).rootDirectory = root;
    // Mostly the real size; now and then a small one, to reach the limit.
    const std::size_t diskPathSize = (data[1] & 0x80) != 0 ? 2 + (data[1] & 0x3F) : DISK_PATH_SIZE;

    const std::size_t repeats = data[2] < 0xF0 ? 1 : std::size_t{1} << (data[2] - 0xEF);
    const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::size_t nul = input.find('\0');
    std::string_view current = "\\";
    std::string_view nameView = input;
    if (nul != std::string_view::npos) {
        current = input.substr(0, nul);
        nameView = input.substr(nul + 1);
        nameView = nameView.substr(0, nameView.find('\0'));
    }
    if (current.empty() || current[0] != '\\' || current.size() >= CURRENT_DIR_SIZE || has_parent(current))
        current = "\\";

    SessionSlot& slot = slot_at(slotIndex);
    std::memcpy(slot.currentDir, current.data(), current.size());
    slot.currentDir[current.size()] = '\0';
    // Kept between inputs: a fresh allocation per input costs fresh pages.
    static std::string name;
    name.clear();
    for (std::size_t i = 0; i < repeats && name.size() <= REPLY_BUFFER_SIZE; ++i)
        name += nameView;

    const bool built = build_path(slotIndex, name.c_str(), out);
    const bool fromRoot = !name.empty() && name[0] == '\\';
    const std::size_t longest = root.size() + current.size() + 1 + name.size();
    if (!built) {
        FUZZ_CHECK(has_parent(name) || longest >= REPLY_BUFFER_SIZE, "refused a name without \"..\" that fits");
        return 0;
    }
    FUZZ_CHECK(!has_parent(name), "accepted a name with a \"..\" component");
    const std::string_view builtPath = out;
    FUZZ_CHECK(builtPath.size() < REPLY_BUFFER_SIZE, "built path overruns the reply buffer");
    FUZZ_CHECK(builtPath.substr(0, root.size()) == root, "built path not under the root");

    // What the client named, relative to the root, and the disk path that
    // stands for it.
    static std::string expected;
    static std::string clientPath;
    expected.clear();
    clientPath.clear();
    if (!fromRoot) {
        clientPath = current;
        clientPath += '\\';
    }
    clientPath += name;
    for_each_component(clientPath, [&](std::string_view part) {
        if (part.empty() || part == ".")
            return true;
        if (!expected.empty())
            expected += '/';
        expected += part;
        return true;
    });
    if (expected.empty())
        expected = ".";

    std::memset(diskPath, 0x55, sizeof diskPath);
    const bool onDisk = disk_path_of(out, root, diskPath, diskPathSize);
    if (!onDisk) {
        FUZZ_CHECK(expected.size() >= diskPathSize, "refused a disk path that fits");
        return 0;
    }
    const std::size_t length = ::strnlen(diskPath, diskPathSize);
    FUZZ_CHECK(length < diskPathSize, "disk path not terminated inside its buffer");
    const std::string_view disk(diskPath, length);
    FUZZ_CHECK(disk == expected, "disk path is not the client's path");
    FUZZ_CHECK(disk[0] != '/', "disk path starts with /");
    FUZZ_CHECK(disk.find('\\') == std::string_view::npos, "disk path holds a backslash");
    FUZZ_CHECK(disk_path_is_root(diskPath) == (disk == "."), "root test disagrees");
    if (disk != ".") {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= disk.size(); ++i) {
            if (i == disk.size() || disk[i] == '/') {
                const std::string_view part = disk.substr(start, i - start);
                FUZZ_CHECK(part != ".." && part != "." && !part.empty(), "bad disk path component");
                start = i + 1;
            }
        }
    }
    return 0;
}
