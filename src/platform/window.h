// The window that socket notifications and commands are delivered to. A
// Window is a procedure plus whatever its owner hangs on it; the console and
// the operator window each provide one. Messages reach it on the main thread.
#pragma once

#include <cstdint>

namespace platform {

struct Window;

using WindowProc = long (*)(Window* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

struct Window {
    WindowProc proc = nullptr;
    void* owner = nullptr; // the console or the operator window that created it
};

// The window messages the operator window handles, numbered as the platform
// numbers them. Private messages start at WM_USER.
inline constexpr unsigned WM_DESTROY = 0x0002;
inline constexpr unsigned WM_PAINT = 0x000F;
inline constexpr unsigned WM_COMMAND = 0x0111;
inline constexpr unsigned WM_INITDIALOG = 0x0110;
inline constexpr unsigned WM_USER = 1024;
// Messages from WM_USER up to WM_APP - 1 are the window's own.
inline constexpr unsigned WM_APP = 0x8000;

// A command's identifier travels in the low 16 bits of wParam.
[[nodiscard]] constexpr unsigned low_word(std::uintptr_t value)
{
    return static_cast<unsigned>(value & 0xFFFFu);
}

// A notification's parameter: the network event code in the low 16 bits, an
// error code in the high 16 bits.
[[nodiscard]] constexpr std::intptr_t make_event_param(unsigned eventCode, unsigned errorCode = 0)
{
    return static_cast<std::intptr_t>((errorCode << 16) | (eventCode & 0xFFFFu));
}
[[nodiscard]] constexpr unsigned event_code_of(std::intptr_t lParam)
{
    return static_cast<unsigned>(lParam) & 0xFFFFu;
}

} // namespace platform
