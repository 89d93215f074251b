// Virtual paths of the standard dialect, as text.
#include "session/virtual_path.h"

#include <cstring>

bool virtual_path_of(std::string_view cwd, std::string_view name, std::string* out)
{
    std::string result;
    // Each component of the start, then of the name, onto the result.
    auto add = [&result](std::string_view path) {
        std::size_t at = 0;
        while (at <= path.size()) {
            std::size_t end = path.find('/', at);
            if (end == std::string_view::npos)
                end = path.size();
            const std::string_view part = path.substr(at, end - at);
            if (part == "..") {
                const std::size_t slash = result.rfind('/');
                result.erase(slash == std::string::npos ? 0 : slash);
            } else if (!part.empty() && part != ".") {
                result += '/';
                result += part;
            }
            at = end + 1;
        }
    };
    if (name.empty() || name[0] != '/')
        add(cwd);
    add(name);
    // push_back, not = "/": GCC 12 at -O3 takes that assignment for an
    // overlapping copy (-Wrestrict) and the Release build fails.
    if (result.empty())
        result.push_back('/');
    if (result.size() > VIRTUAL_PATH_MAX)
        return false;
    *out = std::move(result);
    return true;
}

bool virtual_to_disk(std::string_view virtualPath, char* diskPath, std::size_t diskPathSize)
{
    std::string_view relative = virtualPath;
    while (!relative.empty() && relative[0] == '/')
        relative.remove_prefix(1);
    if (relative.empty())
        relative = ".";
    if (relative.size() >= diskPathSize)
        return false;
    std::memcpy(diskPath, relative.data(), relative.size());
    diskPath[relative.size()] = '\0';
    return true;
}

std::string quote_virtual_path(std::string_view path)
{
    std::string quoted;
    quoted.reserve(path.size());
    for (char c : path) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted;
}
