// The Windows side's own helpers: text between UTF-8 (the protocol, the
// settings, every name the core handles) and UTF-16 (the Windows API), and
// Windows error codes as the errno values the core reads after a failed call.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

// False (and an empty result) for text that is not valid UTF-8.
[[nodiscard]] bool utf8_to_wide(std::string_view text, std::wstring* wide);
// Ill-formed UTF-16 (a lone surrogate) becomes U+FFFD.
[[nodiscard]] std::string wide_to_utf8(std::wstring_view wide);

// Sets errno from WSAGetLastError() after a failed Winsock call.
void errno_from_winsock();
// Sets errno from GetLastError() after a failed Win32 call.
void errno_from_win32();
// The errno value for a Win32 error code.
[[nodiscard]] int errno_of_win32(unsigned long error);

} // namespace platform::win32
