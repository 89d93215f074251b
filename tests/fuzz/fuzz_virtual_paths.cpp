// Fuzzes the standard dialect's path normaliser: virtual_path_of,
// virtual_to_disk and quote_virtual_path, and standard_resolve_name, which
// puts them together for a session.
//
// Input: one byte choosing the disk path buffer's size (mostly
// DISK_PATH_SIZE, now and then 1 to 64 bytes), one byte saying how many times
// the name is repeated (below 0xC0: once; from 0xC0 on, up to 8192 bytes in
// all, the longest command line of the dialect, so that names whose paths do
// not fit are reached), then the current directory's text and the name,
// separated by a NUL byte (no NUL: the name alone, from the root). The
// current directory is what CWD would have made of its text: the model's
// normal form of it seen from the root.
//
// The model: a stack of components, from the current directory's (or none,
// for a name that begins with "/"), then the name's split at "/": an empty
// component and "." are dropped, ".." takes the last one off (none above the
// root), any other is pushed; the path is "/" and the components joined by
// "/", "/" alone for none. Invariants:
//   - virtual_path_of refuses exactly the paths of more than
//     VIRTUAL_PATH_MAX bytes, and gives the model's path otherwise: absolute,
//     with no empty, "." or ".." component and no "/" at its end (but the
//     root's);
//   - its path is a fixed point: seen from the root, or as "" or "." from
//     itself, it is itself; an absolute name gives the same path from any
//     directory;
//   - virtual_to_disk refuses only a path that does not fit its buffer; its
//     disk path is the virtual path without its leading "/", or "." for the
//     root, so it never begins with "/" nor has a ".." component;
//   - quote_virtual_path doubles each '"' and nothing else;
//   - standard_resolve_name gives the same virtual and disk paths for the
//     session's current directory, and refuses what either of them refuses.
#include "fuzz_check.h"

#include "session/paths.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/standard_paths.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t LONGEST_NAME = 8192;

// The model's normal form of name seen from cwd (which it normalises too).
std::string model_path(std::string_view cwd, std::string_view name)
{
    std::vector<std::string_view> parts;
    auto add = [&parts](std::string_view path) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= path.size(); ++i) {
            if (i < path.size() && path[i] != '/')
                continue;
            const std::string_view part = path.substr(start, i - start);
            start = i + 1;
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
                continue;
            }
            parts.push_back(part);
        }
    };
    if (name.empty() || name[0] != '/')
        add(cwd);
    add(name);
    std::string path;
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return path.empty() ? "/" : path;
}

bool has_component(std::string_view path, std::string_view wanted)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (path.substr(start, i - start) == wanted)
                return true;
            start = i + 1;
        }
    }
    return false;
}

std::string unquoted(std::string_view quoted)
{
    std::string text;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        text += quoted[i];
        if (quoted[i] == '"') {
            FUZZ_CHECK(i + 1 < quoted.size() && quoted[i + 1] == '"', "a quote was not doubled");
            ++i;
        }
    }
    return text;
}

char diskPath[DISK_PATH_SIZE];
char resolvedOut[REPLY_BUFFER_SIZE];
char resolvedDisk[DISK_PATH_SIZE];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 2 + 2 * LONGEST_NAME)
        return 0;
    const std::size_t diskSize = data[0] >= 0xF0 ? 1 + data[0] % 64u : DISK_PATH_SIZE;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t nul = text.find('\0');
    const std::string_view cwdText = nul == std::string_view::npos ? std::string_view("/") : text.substr(0, nul);
    std::string name(nul == std::string_view::npos ? text : text.substr(nul + 1));
    // The line reader hands out no NUL: the name ends at one.
    name.resize(std::strlen(name.c_str()));
    if (data[1] >= 0xC0 && !name.empty()) {
        const std::string piece = name;
        const std::size_t times = 1 + (static_cast<std::size_t>(data[1] - 0xC0) << 7);
        for (std::size_t i = 1; i < times && name.size() + piece.size() <= LONGEST_NAME; ++i)
            name += piece;
    }
    if (name.size() > LONGEST_NAME)
        return 0;
    std::string cwd = model_path("/", cwdText);
    if (cwd.size() > VIRTUAL_PATH_MAX)
        cwd = "/";

    const std::string expected = model_path(cwd, name);
    std::string path = "unchanged";
    const bool accepted = virtual_path_of(cwd, name, &path);
    FUZZ_CHECK(accepted == (expected.size() <= VIRTUAL_PATH_MAX), "refused a path that fits, or took one too long");
    if (!accepted) {
        FUZZ_CHECK(path == "unchanged", "a refused path changed the output");
    } else {
        FUZZ_CHECK(path == expected, "the path is not the model's");
        FUZZ_CHECK(path[0] == '/', "the path is not absolute");
        FUZZ_CHECK(path == "/" || path.back() != '/', "the path ends in a slash");
        FUZZ_CHECK(path.find("//") == std::string::npos, "the path has an empty component");
        FUZZ_CHECK(path == "/" || (!has_component(path.substr(1), ".") && !has_component(path.substr(1), "..")),
                   "the path has a dot component");

        std::string again;
        FUZZ_CHECK(virtual_path_of("/", path, &again) && again == path, "the path seen from the root changed");
        FUZZ_CHECK(virtual_path_of(path, "", &again) && again == path, "an empty name left the directory");
        FUZZ_CHECK(virtual_path_of(path, ".", &again) && again == path, "\".\" left the directory");
        if (!name.empty() && name[0] == '/')
            FUZZ_CHECK(virtual_path_of("/elsewhere/deeper", name, &again) && again == path,
                       "an absolute name depends on the directory");

        std::memset(diskPath, 0x55, sizeof diskPath);
        const std::string relative = path == "/" ? "." : path.substr(1);
        const bool fits = virtual_to_disk(path, diskPath, diskSize);
        FUZZ_CHECK(fits == (relative.size() < diskSize), "virtual_to_disk refused a path that fits, or overran");
        if (fits) {
            FUZZ_CHECK(std::string_view(diskPath) == relative, "the disk path is not the virtual one below the root");
            FUZZ_CHECK(diskPath[0] != '/' && !has_component(diskPath, ".."), "the disk path leaves the root");
        }

        const std::string quoted = quote_virtual_path(path);
        FUZZ_CHECK(unquoted(quoted) == path, "quoting changed more than the quotes");
    }

    // The session's resolver: the same paths from its current directory.
    SessionState& state = session_state(0);
    state.virtualDir = cwd;
    std::memset(resolvedOut, 0x55, 64);
    const bool resolved = standard_resolve_name(0, name.c_str(), resolvedOut, resolvedDisk);
    const bool diskFits = accepted && (path == "/" ? 1u : path.size() - 1) < DISK_PATH_SIZE;
    FUZZ_CHECK(resolved == diskFits, "the resolver disagrees with the normaliser");
    if (resolved) {
        FUZZ_CHECK(std::string_view(resolvedOut) == path, "the resolver's virtual path differs");
        FUZZ_CHECK(std::string_view(resolvedDisk) == (path == "/" ? "." : std::string_view(path).substr(1)),
                   "the resolver's disk path differs");
    }
    return 0;
}
