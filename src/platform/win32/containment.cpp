// The lexical rules of Windows containment and the final-path check.
#include "platform/win32/containment.h"

#include "platform/win32/text_win32.h"

#include <windows.h>

#include <array>
#include <cwctype>
#include <vector>

namespace platform::win32 {

namespace {

bool is_device_name(std::string_view component)
{
    // The part before the first dot, without the spaces Windows drops
    // before it: "nul.txt" and "NUL .txt" are the device too.
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    // Folded by hand, ASCII only, so the bytes of the superscript digits stay as they are for the
    // comparison below.
    std::string upper;
    for (const char c : base)
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    static constexpr std::array<std::string_view, 6> PLAIN = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view name : PLAIN) {
        if (upper == name)
            return true;
    }
    // COM1 to COM9 and LPT1 to LPT9, and the superscript digits Windows
    // also takes there (U+00B9, U+00B2, U+00B3, in UTF-8).
    if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
        // "com1.log" leaves "1" here and is a device; "COM10" leaves "10", which matches neither
        // test and is an ordinary name.
        const std::string_view digit = std::string_view(upper).substr(3);
        if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9')
            return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3")
            return true;
    }
    return false;
}

} // namespace

NameVerdict check_component(std::string_view component)
{
    if (component.empty())
        return NameVerdict::Empty;
    std::wstring wide;
    // Validity comes first because the scan below goes byte by byte: in valid UTF-8 no byte of a
    // longer character can look like an ASCII one.
    if (!utf8_to_wide(component, &wide))
        return NameVerdict::NotUtf8;
    for (const char c : component) {
        if (c == '\\')
            return NameVerdict::Separator;
        if (c == ':')
            return NameVerdict::DriveOrStream;
        // As a signed char, bytes from 0x80 up would be negative and fall below 0x20, refusing
        // names that are not plain ASCII.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return NameVerdict::ReservedCharacter;
    }
    // The two dot names pass, being steps and not entries; resolve_beneath and open_parent deal
    // with them themselves. "..." is refused.
    if (component != "." && component != ".." && (component.back() == '.' || component.back() == ' '))
        return NameVerdict::TrailingDotOrSpace;
    if (is_device_name(component))
        return NameVerdict::DeviceName;
    return NameVerdict::Accepted;
}

bool resolve_beneath(const std::wstring& base, std::string_view path, std::wstring* resolved)
{
    // Cleared first, so a refusal leaves it empty; resolved must therefore not be the same string
    // as base.
    resolved->clear();
    if (base.empty() || path.empty() || path.front() == '/')
        return false;
    std::vector<std::wstring> components;
    std::size_t start = 0;
    // The names form a stack: "a/b/../c" pushes a and b, drops b, pushes c and gives a\c under
    // base. The <= lets a trailing slash yield one last empty component, which is passed over;
    // size + 1 ends the loop.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            // Steps are counted in names, before any link is followed: "a/.." is base itself,
            // "a/../.." is refused.
            if (components.empty())
                return false;
            components.pop_back();
            continue;
        }
        if (check_component(component) != NameVerdict::Accepted)
            return false;
        std::wstring wide;
        if (!utf8_to_wide(component, &wide))
            return false;
        components.push_back(std::move(wide));
    }
    *resolved = base;
    for (const std::wstring& component : components) {
        if (resolved->empty() || resolved->back() != L'\\')
            *resolved += L'\\';
        *resolved += component;
    }
    return true;
}

bool uses_short_name(const std::wstring& resolved, std::size_t baseLength)
{
    std::size_t start = baseLength;
    while (start < resolved.size()) {
        if (resolved[start] == L'\\') {
            ++start;
            continue;
        }
        std::size_t end = resolved.find(L'\\', start);
        if (end == std::wstring::npos)
            end = resolved.size();
        const std::wstring_view component(resolved.data() + start, end - start);
        // Only a name with a tilde, as generated short names have, costs a disk search.
        if (component.find(L'~') != std::wstring_view::npos) {
            WIN32_FIND_DATAW found{};
            const std::wstring prefix = resolved.substr(0, end);
            HANDLE search = ::FindFirstFileExW(prefix.c_str(), FindExInfoStandard, &found, FindExSearchNameMatch,
                                               nullptr, 0);
            if (search != INVALID_HANDLE_VALUE) {
                (void)::FindClose(search);
                const auto length = static_cast<int>(component.size());
                // The search gives the entry's long name. "PROGRA~1" finding "Program Files" is a
                // short name; a file truly called "notes~1" finds itself and passes. A name not
                // found passes too, so a new entry may hold a tilde.
                if (::CompareStringOrdinal(found.cFileName, -1, component.data(), length, TRUE) != CSTR_EQUAL)
                    return true;
            }
        }
        start = end;
    }
    return false;
}

bool final_path_within(const std::wstring& root, const std::wstring& final)
{
    // The size test also keeps the comparison, which reads root's length from final, inside
    // final's text.
    if (root.empty() || final.size() < root.size())
        return false;
    const auto length = static_cast<int>(root.size());
    if (::CompareStringOrdinal(root.data(), length, final.data(), length, TRUE) != CSTR_EQUAL)
        return false;
    // The root itself, or an entry beneath it (not "C:\rootling" beside "C:\root").
    return final.size() == root.size() || root.back() == L'\\' || final[root.size()] == L'\\';
}

std::wstring final_path_of(void* handle)
{
    std::wstring path(512, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(static_cast<HANDLE>(handle), path.data(),
                                                        static_cast<DWORD>(path.size()),
                                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return std::wstring();
        // On success the length leaves out the closing null, so it is below the buffer size;
        // otherwise it is the size needed. A path of 600 characters gives 601 first, and the
        // second attempt fits.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length + 1);
    }
    // The path grew again between the calls; final_path_within refuses the empty result.
    return std::wstring();
}

std::string folded_name(std::string_view name)
{
    std::wstring wide;
    // A name that is not valid UTF-8 serves as its own key, unfolded.
    if (!utf8_to_wide(name, &wide))
        return std::string(name);
    if (!wide.empty())
        (void)::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return wide_to_utf8(wide);
}

} // namespace platform::win32
