// Containment on Windows, where no call resolves a name beneath a directory
// handle and refuses what leads out (Linux's openat2 RESOLVE_BENEATH). Every
// client path is resolved by rules of our own, lexically, into a path beneath
// the root's final path; and every handle opened through it is checked by its
// own final path (GetFinalPathNameByHandleW) against the root's, so that a
// junction or symbolic link inside the root is followed only while it stays
// inside. For the Windows side of the platform layer only.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

// Why a component is refused, for the tests' table of cases.
enum class NameVerdict {
    Accepted,
    Empty,            // "" (a doubled slash is passed over, not this)
    Separator,        // holds a backslash: a second separator
    DriveOrStream,    // holds ':' (a drive letter, an alternate data stream)
    ReservedCharacter, // < > " | ? * or a control character
    TrailingDotOrSpace, // Windows would drop them, naming another entry
    DeviceName,       // CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$ (any extension)
    NotUtf8,          // not valid UTF-8
};

// The verdict on one component of a client path (no slash in it).
[[nodiscard]] NameVerdict check_component(std::string_view component);

// Resolves path ("/"-separated, relative; "." for the base itself) beneath
// base, a final path ("\\?\C:\root"): each component checked, "." passed over,
// ".." taking back the one before it and refused where it would leave base.
// False when a component is refused or the path is absolute.
[[nodiscard]] bool resolve_beneath(const std::wstring& base, std::string_view path, std::wstring* resolved);

// True when a component of resolved after its first baseLength characters
// names an existing entry only by its 8.3 short name ("PROGRA~1"), which is
// refused: an entry is reached by its own name alone.
[[nodiscard]] bool uses_short_name(const std::wstring& resolved, std::size_t baseLength);

// True when final (a handle's final path) is root (a final path) or lies
// beneath it; compared as Windows compares names (case-insensitively).
[[nodiscard]] bool final_path_within(const std::wstring& root, const std::wstring& final);

// The final path of an open handle (a HANDLE), "\\?\" form; empty when it
// cannot be read.
[[nodiscard]] std::wstring final_path_of(void* handle);

// The name as Windows compares it (upper case), in UTF-8: the key of the
// name share table.
[[nodiscard]] std::string folded_name(std::string_view name);

} // namespace platform::win32
