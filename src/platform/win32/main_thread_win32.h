// The main thread's hidden window on Windows (a message-only window): where
// main-thread jobs, timers and socket notifications (WSAAsyncSelect) arrive
// as window messages, on the main thread. For the Windows side only.
#pragma once

#include <cstdint>

namespace platform::win32 {

// The message of the socket notifications (WSAAsyncSelect), handled by
// notify_win32.cpp.
inline constexpr unsigned SOCKET_NOTIFY_MESSAGE = 0x8000 + 2; // WM_APP + 2

// The hidden window (an HWND); nullptr before main_thread_init.
[[nodiscard]] void* main_window_handle();
// Called on the main thread for every SOCKET_NOTIFY_MESSAGE.
void set_socket_notify_handler(void (*handler)(std::uintptr_t wParam, std::intptr_t lParam));

} // namespace platform::win32
