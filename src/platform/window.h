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

inline constexpr unsigned WM_USER = 1024;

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
