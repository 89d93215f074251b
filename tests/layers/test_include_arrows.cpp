// The layers as the #include lines of src/ and res/ draw them. Four rules:
//   - the arrows point down: app -> server -> session -> log -> platform (a
//     file may include its own layer and any layer below it; the window and
//     the About box are app, and res/ holds the app's resources);
//   - no files include each other round a circle (a header and its source,
//     foo.h with foo.cpp or foo_qt.cpp, count as one file);
//   - only src/platform/ includes the system headers of one platform
//     (<unistd.h>, <sys/...>, <windows.h> ...), so that a second platform is
//     a second src/platform/, not a change everywhere;
//   - only src/platform/tls.cpp includes the TLS library's headers
//     (<openssl/...>): its header shows none of them, so nothing else sees
//     the library, and the encrypted transport stays one file's concern.
// Each rule is checked over the tree itself, and over small trees made here
// that break it, so that a rule that can no longer fail shows.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// From the bottom up: each may include itself and those before it.
const std::vector<std::string> LAYERS = {"platform", "log", "session", "server", "app"};

// Files outside src/platform/ that may include system headers of one
// platform, with those headers: none, as every call behind such a header is
// the platform layer's. An include of one anywhere else fails the test, and
// so would an entry here whose include has gone.
using AllowList = std::map<std::string, std::set<std::string>>;
const AllowList TODAYS_PLATFORM_INCLUDES = {};

// A system header that exists on one platform only: POSIX and Linux headers
// beyond the C and C++ standard libraries, and the Windows API's.
bool is_platform_header(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* folder : {"sys/", "netinet/", "arpa/", "net/", "linux/", "asm/", "bits/", "gnu/"}) {
        if (name.rfind(folder, 0) == 0)
            return true;
    }
    static const std::set<std::string> names = {
        "aio.h",     "dirent.h",  "dlfcn.h",    "endian.h",   "err.h",    "execinfo.h", "fcntl.h",
        "fnmatch.h", "ftw.h",     "glob.h",     "grp.h",      "ifaddrs.h", "libgen.h",  "malloc.h",
        "mntent.h",  "mqueue.h",  "netdb.h",    "poll.h",     "pthread.h", "pty.h",     "pwd.h",
        "sched.h",   "semaphore.h", "shadow.h", "signal.h",   "spawn.h",  "strings.h",  "syslog.h",
        "termios.h", "unistd.h",  "utime.h",    "utmpx.h",    "wordexp.h", "io.h",      "direct.h",
        "process.h", "conio.h",   "tchar.h",    "shlobj.h",   "mswsock.h", "iphlpapi.h",
    };
    // windows.h, winsock2.h, winbase.h ...; ws2tcpip.h.
    return names.count(name) != 0 || name.rfind("win", 0) == 0 || name.rfind("ws2", 0) == 0;
}

struct Include {
    std::string file; // relative to the tree: "src/session/listing.cpp"
    int line;
    std::string name; // between the quotes or the angle brackets
    bool system;      // <...>
};

std::string where(const Include& include)
{
    const char open = include.system ? '<' : '"';
    const char close = include.system ? '>' : '"';
    return include.file + ":" + std::to_string(include.line) + ": #include " + open + include.name + close;
}

// The name and kind of the #include on a line: "#include <x>" or
// "#include "x"", with any blanks before and after the "#".
std::optional<std::pair<std::string, bool>> include_on(std::string_view text)
{
    constexpr std::string_view BLANKS = " \t";
    std::size_t at = text.find_first_not_of(BLANKS);
    if (at == std::string_view::npos || text[at] != '#')
        return std::nullopt;
    at = text.find_first_not_of(BLANKS, at + 1);
    constexpr std::string_view WORD = "include";
    if (at == std::string_view::npos || text.substr(at, WORD.size()) != WORD)
        return std::nullopt;
    at = text.find_first_not_of(BLANKS, at + WORD.size());
    if (at == std::string_view::npos || (text[at] != '<' && text[at] != '"'))
        return std::nullopt;
    const bool system = text[at] == '<';
    const std::size_t end = text.find(system ? '>' : '"', at + 1);
    if (end == std::string_view::npos || end == at + 1)
        return std::nullopt;
    return std::make_pair(std::string(text.substr(at + 1, end - at - 1)), system);
}

// Every #include of every header and source under src/ and res/, in order.
std::vector<Include> includes_of(const fs::path& tree)
{
    std::vector<std::string> files;
    for (const char* top : {"src", "res"}) {
        if (!fs::exists(tree / top))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(tree / top)) {
            const std::string extension = entry.path().extension().string();
            if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp"))
                files.push_back(fs::relative(entry.path(), tree).generic_string());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<Include> found;
    for (const std::string& file : files) {
        std::ifstream in(tree / file);
        std::string text;
        int line = 0;
        while (std::getline(in, text)) {
            ++line;
            if (const auto include = include_on(text))
                found.push_back({file, line, include->first, include->second});
        }
    }
    return found;
}

// The layer a file of the tree belongs to; res/ is the app's.
std::optional<std::size_t> layer_of(const std::string& file)
{
    if (file.rfind("res/", 0) == 0)
        return LAYERS.size() - 1;
    for (std::size_t i = 0; i < LAYERS.size(); ++i) {
        if (file.rfind("src/" + LAYERS[i] + "/", 0) == 0)
            return i;
    }
    return std::nullopt;
}

// The file a quoted include names, as the build's include paths find it:
// src/, then res/, then the including file's own folder.
std::optional<std::string> resolve(const fs::path& tree, const Include& include)
{
    const std::string folder = fs::path(include.file).parent_path().generic_string();
    for (const std::string& candidate : {"src/" + include.name, "res/" + include.name, folder + "/" + include.name}) {
        if (fs::is_regular_file(tree / candidate))
            return fs::path(candidate).lexically_normal().generic_string();
    }
    return std::nullopt;
}

std::vector<std::string> arrow_findings(const fs::path& tree)
{
    std::vector<std::string> findings;
    for (const Include& include : includes_of(tree)) {
        if (include.system)
            continue;
        const std::optional<std::size_t> from = layer_of(include.file);
        const std::optional<std::string> target = resolve(tree, include);
        // What the build writes from a template beside it (res/build_version.h.in)
        // belongs to the layer of that template.
        if (!target && fs::is_regular_file(tree / fs::path(include.file).parent_path() / (include.name + ".in")))
            continue;
        if (!target) {
            findings.push_back(where(include) + ": names no file of src/ or res/");
            continue;
        }
        const std::optional<std::size_t> to = layer_of(*target);
        if (!from || !to) {
            findings.push_back(where(include) + ": " + (from ? *target : include.file) + " is in no layer");
            continue;
        }
        if (*to > *from)
            findings.push_back(where(include) + ": " + LAYERS[*from] + " may not include " + LAYERS[*to] +
                               " (the arrows point app -> server -> session -> log -> platform)");
    }
    return findings;
}

std::vector<std::string> platform_header_findings(const fs::path& tree, const AllowList& allowed)
{
    std::vector<std::string> findings;
    std::set<std::pair<std::string, std::string>> used;
    for (const Include& include : includes_of(tree)) {
        if (!include.system || !is_platform_header(include.name) || include.file.rfind("src/platform/", 0) == 0)
            continue;
        const auto entry = allowed.find(include.file);
        if (entry != allowed.end() && entry->second.count(include.name) != 0) {
            used.emplace(include.file, include.name);
            continue;
        }
        findings.push_back(where(include) + ": a system header of one platform outside src/platform/");
    }
    for (const auto& [file, headers] : allowed) {
        for (const std::string& header : headers) {
            if (used.count({file, header}) == 0)
                findings.push_back(file + ": no longer includes <" + header +
                                   ">: take it off the list of today's platform includes");
        }
    }
    return findings;
}

// The one file that may include the TLS library's headers.
const std::string TLS_LIBRARY_FILE = "src/platform/tls.cpp";

std::vector<std::string> tls_library_findings(const fs::path& tree)
{
    std::vector<std::string> findings;
    for (const Include& include : includes_of(tree)) {
        if (include.system && include.name.rfind("openssl/", 0) == 0 && include.file != TLS_LIBRARY_FILE)
            findings.push_back(where(include) + ": the TLS library outside " + TLS_LIBRARY_FILE);
    }
    return findings;
}

// A header and its sources are one unit: src/platform/notify.h,
// notify_qt.cpp -> src/platform/notify.
std::string unit_of(const std::string& file)
{
    std::string unit = fs::path(file).replace_extension().generic_string();
    const std::string qt = "_qt";
    if (unit.size() > qt.size() && unit.compare(unit.size() - qt.size(), qt.size(), qt) == 0)
        unit.erase(unit.size() - qt.size());
    return unit;
}

std::vector<std::string> circle_findings(const fs::path& tree)
{
    // unit -> unit it includes -> the first include line that does.
    std::map<std::string, std::map<std::string, Include>> arrows;
    for (const Include& include : includes_of(tree)) {
        if (include.system)
            continue;
        const std::optional<std::string> target = resolve(tree, include);
        if (!target)
            continue;
        const std::string from = unit_of(include.file);
        const std::string to = unit_of(*target);
        if (from != to)
            arrows[from].emplace(to, include);
    }
    // Each unit that lies on a circle is reported once, with the include
    // lines of the shortest circle through the first of its units.
    std::vector<std::string> findings;
    std::set<std::string> reported;
    for (const auto& [start, ignored] : arrows) {
        if (reported.count(start) != 0)
            continue;
        // Breadth first from start, back to start.
        std::map<std::string, std::string> cameFrom;
        std::vector<std::string> frontier{start};
        bool closed = false;
        while (!frontier.empty() && !closed) {
            std::vector<std::string> next;
            for (const std::string& unit : frontier) {
                const auto out = arrows.find(unit);
                if (out == arrows.end())
                    continue;
                for (const auto& [to, include] : out->second) {
                    if (to == start) {
                        cameFrom[start] = unit;
                        closed = true;
                        break;
                    }
                    if (cameFrom.emplace(to, unit).second)
                        next.push_back(to);
                }
                if (closed)
                    break;
            }
            frontier = std::move(next);
        }
        if (!closed)
            continue;
        std::vector<std::string> circle{start};
        for (std::string unit = cameFrom[start]; unit != start; unit = cameFrom[unit])
            circle.push_back(unit);
        std::reverse(circle.begin() + 1, circle.end());
        std::string text = "a circle of includes:";
        for (std::size_t i = 0; i < circle.size(); ++i) {
            const std::string& to = circle[(i + 1) % circle.size()];
            text += "\n    " + where(arrows[circle[i]].at(to));
            reported.insert(circle[i]);
        }
        findings.push_back(text);
    }
    return findings;
}

std::string listed(const std::vector<std::string>& findings)
{
    std::string text;
    for (const std::string& finding : findings)
        text += finding + "\n";
    return text;
}

const fs::path SOURCE_TREE = KAVLUNE_SOURCE_DIR;

TEST(Layers, IncludesPointDown)
{
    ASSERT_TRUE(fs::is_directory(SOURCE_TREE / "src" / "session"));
    const std::vector<std::string> findings = arrow_findings(SOURCE_TREE);
    EXPECT_TRUE(findings.empty()) << listed(findings);
}

TEST(Layers, NoFilesIncludeEachOtherRoundACircle)
{
    const std::vector<std::string> findings = circle_findings(SOURCE_TREE);
    EXPECT_TRUE(findings.empty()) << listed(findings);
}

TEST(Layers, OnlyThePlatformIncludesSystemHeadersOfOnePlatform)
{
    const std::vector<std::string> findings = platform_header_findings(SOURCE_TREE, TODAYS_PLATFORM_INCLUDES);
    EXPECT_TRUE(findings.empty()) << listed(findings);
}

TEST(Layers, OnlyTheTlsSourceIncludesTheTlsLibrary)
{
    ASSERT_TRUE(fs::is_regular_file(SOURCE_TREE / TLS_LIBRARY_FILE));
    const std::vector<std::string> findings = tls_library_findings(SOURCE_TREE);
    EXPECT_TRUE(findings.empty()) << listed(findings);
}

// The checks themselves, over trees that break each rule once.
struct TreeCase {
    const char* name;
    std::map<std::string, std::string> files;
    // Each expected finding, in order, by its beginning.
    std::vector<std::string> arrows;
    std::vector<std::string> circles;
    std::vector<std::string> platformHeaders;
    std::vector<std::string> tlsLibrary = {};
    friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

// In the small trees, one file may include <unistd.h>.
const AllowList SMALL_ALLOW_LIST = {{"src/session/allowed.cpp", {"unistd.h"}}};

class LayerCheck : public ::testing::TestWithParam<TreeCase> {};

TEST_P(LayerCheck, FindsWhatBreaksTheRules)
{
    kt::TempDir dir;
    const fs::path tree = dir.path();
    // Every small tree has the allowed file, as it is allowed.
    std::map<std::string, std::string> files = {{"src/session/allowed.cpp", "#include <unistd.h>\n"}};
    for (const auto& [name, text] : GetParam().files)
        files[name] = text;
    for (const auto& [name, text] : files) {
        fs::create_directories((tree / name).parent_path());
        kt::write_file((tree / name).string(), text);
    }
    const auto expect = [](const std::vector<std::string>& found, const std::vector<std::string>& expected,
                           const char* rule) {
        SCOPED_TRACE(rule);
        ASSERT_EQ(found.size(), expected.size()) << listed(found);
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(found[i].substr(0, expected[i].size()), expected[i]) << found[i];
    };
    expect(arrow_findings(tree), GetParam().arrows, "arrows");
    expect(circle_findings(tree), GetParam().circles, "circles");
    expect(platform_header_findings(tree, SMALL_ALLOW_LIST), GetParam().platformHeaders, "platform headers");
    expect(tls_library_findings(tree), GetParam().tlsLibrary, "TLS library");
}

INSTANTIATE_TEST_SUITE_P(
    Trees, LayerCheck,
    ::testing::Values(
        TreeCase{"Sound",
                 {{"src/platform/socket.h", "#pragma once\n#include <sys/socket.h>\n"},
                  {"src/platform/socket.cpp", "#include \"platform/socket.h\"\n#include <unistd.h>\n"},
                  {"src/log/log.cpp", "#include \"platform/socket.h\"\n"},
                  {"src/session/slots.h", "#include \"log/log.h\"\n#include <cstdio>\n"},
                  {"src/log/log.h", "#pragma once\n"},
                  {"src/server/server.h", "#pragma once\n#include \"session/slots.h\"\n"},
                  {"src/server/server.cpp", "#include \"server/server.h\"\n#include \"platform/socket.h\"\n"},
                  {"src/app/main_window.cpp", "#include \"server/server.h\"\n#include \"resources.h\"\n"},
                  {"res/resources.h", "#pragma once\n"},
                  {"src/platform/tls.h", "#pragma once\n#include \"platform/socket.h\"\n"},
                  {"src/platform/tls.cpp", "#include \"platform/tls.h\"\n#include <openssl/ssl.h>\n"}},
                 {},
                 {},
                 {}},
        TreeCase{"PlatformIncludesSession",
                 {{"src/platform/socket.cpp", "// sockets\n\n#include \"session/slots.h\"\n"},
                  {"src/session/slots.h", "#pragma once\n"}},
                 {"src/platform/socket.cpp:3: #include \"session/slots.h\": platform may not include session"},
                 {},
                 {}},
        TreeCase{"SessionIncludesServerAndApp",
                 {{"src/session/session.cpp", "#include \"server/server.h\"\n  #  include \"app/console.h\"\n"},
                  {"src/server/server.h", "#pragma once\n"},
                  {"src/app/console.h", "#pragma once\n"}},
                 {"src/session/session.cpp:1: #include \"server/server.h\": session may not include server",
                  "src/session/session.cpp:2: #include \"app/console.h\": session may not include app"},
                 {},
                 {}},
        TreeCase{"LogIncludesSessionAndResources",
                 {{"src/log/log.cpp", "#include \"session/slots.h\"\n#include \"resources.h\"\n"},
                  {"src/session/slots.h", "#pragma once\n"},
                  {"res/resources.h", "#pragma once\n"}},
                 {"src/log/log.cpp:1: #include \"session/slots.h\": log may not include session",
                  "src/log/log.cpp:2: #include \"resources.h\": log may not include app"},
                 {},
                 {}},
        TreeCase{"AHeaderOfNoLayer",
                 {{"src/session/paths.cpp", "#include \"nowhere.h\"\n#include \"extra/thing.h\"\n"},
                  {"src/extra/thing.h", "#pragma once\n"}},
                 {"src/session/paths.cpp:1: #include \"nowhere.h\": names no file",
                  "src/session/paths.cpp:2: #include \"extra/thing.h\": src/extra/thing.h is in no layer"},
                 {},
                 {}},
        TreeCase{"TwoUnitsRoundACircle",
                 {{"src/session/data_connection.h", "#pragma once\n"},
                  {"src/session/data_connection.cpp", "#include \"session/data_connection.h\"\n#include \"session/passive.h\"\n"},
                  {"src/session/passive.h", "#pragma once\n"},
                  {"src/session/passive.cpp", "#include \"session/passive.h\"\n#include \"session/data_connection.h\"\n"}},
                 {},
                 {"a circle of includes:\n    src/session/data_connection.cpp:2: #include \"session/passive.h\"\n"
                  "    src/session/passive.cpp:2: #include \"session/data_connection.h\""},
                 {}},
        TreeCase{"AQtSourceAndAHeaderRoundACircle",
                 {{"src/platform/notify.h", "#pragma once\n#include \"platform/socket.h\"\n"},
                  {"src/platform/notify_qt.cpp", "#include \"platform/notify.h\"\n"},
                  {"src/platform/socket.h", "#pragma once\n"},
                  {"src/platform/socket.cpp", "#include \"platform/socket.h\"\n#include \"platform/notify.h\"\n"},
                  {"src/platform/file.cpp", "#include \"platform/notify.h\"\n#include \"platform/socket.h\"\n"}},
                 {},
                 {"a circle of includes:\n    src/platform/notify.h:2: #include \"platform/socket.h\"\n"
                  "    src/platform/socket.cpp:2: #include \"platform/notify.h\""},
                 {}},
        TreeCase{"ThreeUnitsRoundACircle",
                 {{"src/session/a.h", "#include \"session/b.h\"\n"},
                  {"src/session/b.h", "#include \"session/c.h\"\n"},
                  {"src/session/c.h", "#pragma once\n"},
                  {"src/session/c.cpp", "#include \"session/c.h\"\n#include \"session/a.h\"\n"}},
                 {},
                 {"a circle of includes:\n    src/session/a.h:1: #include \"session/b.h\"\n"
                  "    src/session/b.h:1: #include \"session/c.h\"\n    src/session/c.cpp:2: #include \"session/a.h\""},
                 {}},
        TreeCase{"PlatformHeadersOutsideThePlatform",
                 {{"src/session/session.cpp", "#include <cstdio>\n#include <poll.h>\n#include <csignal>\n"},
                  {"src/app/console.cpp", "#include <QObject>\n# include <sys/stat.h>\n"},
                  {"src/log/log.cpp", "#include <Windows.h>\n#include <netinet/in.h>\n"},
                  {"src/session/allowed.cpp", "#include <unistd.h>\n#include <fcntl.h>\n"},
                  {"res/resources.h", "#include <signal.h>\n"},
                  {"src/platform/file.cpp", "#include <fcntl.h>\n#include <windows.h>\n"}},
                 {},
                 {},
                 {"res/resources.h:1: #include <signal.h>: a system header of one platform",
                  "src/app/console.cpp:2: #include <sys/stat.h>: a system header of one platform",
                  "src/log/log.cpp:1: #include <Windows.h>: a system header of one platform",
                  "src/log/log.cpp:2: #include <netinet/in.h>: a system header of one platform",
                  "src/session/allowed.cpp:2: #include <fcntl.h>: a system header of one platform",
                  "src/session/session.cpp:2: #include <poll.h>: a system header of one platform"}},
        TreeCase{"AnAllowedIncludeThatHasGone",
                 {{"src/session/allowed.cpp", "#include <cstdio>\n"}},
                 {},
                 {},
                 {"src/session/allowed.cpp: no longer includes <unistd.h>: take it off the list"}},
        TreeCase{"TheTlsLibraryOutsideItsSource",
                 {{"src/platform/tls.h", "#pragma once\n#include <openssl/ssl.h>\n"},
                  {"src/platform/tls.cpp", "#include \"platform/tls.h\"\n#include <openssl/err.h>\n"},
                  {"src/platform/socket.cpp", "#include <openssl/bio.h>\n"},
                  {"src/session/session.cpp", "#include <cstdio>\n#include <openssl/ssl.h>\n"}},
                 {},
                 {},
                 {},
                 {"src/platform/socket.cpp:1: #include <openssl/bio.h>: the TLS library outside src/platform/tls.cpp",
                  "src/platform/tls.h:2: #include <openssl/ssl.h>: the TLS library outside",
                  "src/session/session.cpp:2: #include <openssl/ssl.h>: the TLS library outside"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
