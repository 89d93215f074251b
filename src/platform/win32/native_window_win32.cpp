// The operator window on Win32 (native_window.h): a window class of the
// program's icons and menu, a list box child that fills the client area, the
// accelerators in the message loop, DialogBoxParamW for the About dialog and
// MessageBoxW for the error boxes. A message box that nobody waits for runs
// on a thread of its own, so that neither the main thread nor a session is
// held while it is open.
#include "platform/native_window.h"

#include "platform/main_thread.h"
#include "platform/win32/text_win32.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr int LIST_ID = 1;
// Posted to the main window by the first line of a burst: the list is drawn
// again, and scrolled to its newest line, once the burst is in (each line
// drawn on its own made a busy session's lines arrive far slower than the
// session wrote them).
constexpr UINT WM_LIST_SETTLE = WM_APP + 1;
// How long the stop waits for the threads of open message boxes to end once
// their boxes have been told to close.
constexpr auto BOXES_CLOSE_WAIT = std::chrono::milliseconds(2000);

// Main thread only.
std::wstring gClassName;
ATOM gClass = 0;
HWND gWindow = nullptr;
HWND gList = nullptr;
HACCEL gAccelerators = nullptr;
Window* gOwner = nullptr;
HWND gAboutBox = nullptr;
// Lines have come in since the list was last drawn (WM_LIST_SETTLE is on its way).
bool gListSettling = false;
bool gQuitPosted = false;
int gQuitCode = 0;
// A box the main thread waits for (at start-up), while it is open.
std::atomic<int> gWaitedBoxes{0};

std::wstring wide_of(std::string_view text)
{
    std::wstring wide;
    if (!win32::utf8_to_wide(text, &wide)) {
        // Not UTF-8: each byte as the character of its own value.
        wide.assign(text.begin(), text.end());
    }
    return wide;
}

// What the window does itself; its commands, its painting and its end go to
// the owner's procedure.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SIZE:
        if (gList != nullptr)
            (void)::MoveWindow(gList, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        return 0;
    case WM_SETFOCUS:
        if (gList != nullptr)
            (void)::SetFocus(gList);
        return 0;
    case WM_COMMAND:
        // The list box's own notifications are no commands.
        if (lParam != 0 && reinterpret_cast<HWND>(lParam) == gList)
            return 0;
        if (gOwner != nullptr && gOwner->proc != nullptr)
            (void)gOwner->proc(gOwner, WM_COMMAND, static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam));
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        (void)::BeginPaint(window, &paint);
        (void)::EndPaint(window, &paint);
        if (gOwner != nullptr && gOwner->proc != nullptr)
            (void)gOwner->proc(gOwner, WM_PAINT, 0, 0); // the numbers of window.h are Win32's own
        return 0;
    }
    case WM_LIST_SETTLE:
        gListSettling = false;
        if (gList != nullptr) {
            const LRESULT count = ::SendMessageW(gList, LB_GETCOUNT, 0, 0);
            (void)::SendMessageW(gList, WM_SETREDRAW, TRUE, 0);
            (void)::SendMessageW(gList, LB_SETTOPINDEX, static_cast<WPARAM>(count > 0 ? count - 1 : 0), 0);
            (void)::InvalidateRect(gList, nullptr, TRUE);
        }
        return 0;
    case WM_DESTROY:
        gListSettling = false;
        gList = nullptr;
        gWindow = nullptr;
        if (gOwner != nullptr && gOwner->proc != nullptr)
            (void)gOwner->proc(gOwner, WM_DESTROY, 0, 0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// The About dialog's procedure: the focus to the default button; OK and
// Cancel end it with their identifier.
INT_PTR CALLBACK about_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        gAboutBox = dialog;
        return TRUE;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        if (id == IDOK || id == IDCANCEL) {
            (void)::EndDialog(dialog, id);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// The message boxes that nobody waits for, each on a thread of its own.
struct OpenBox {
    std::thread thread;
    std::atomic<DWORD> threadId{0};
    std::atomic<bool> ended{false};
};

struct Boxes {
    std::mutex mutex;
    std::vector<std::unique_ptr<OpenBox>> open;
    std::atomic<bool> closing{false};
};

Boxes& boxes()
{
    static auto* shared = new Boxes;
    return *shared;
}

// Tells every window of thread to end as OK (a message box of it).
void close_thread_boxes(DWORD threadId)
{
    (void)::EnumThreadWindows(
        threadId,
        [](HWND window, LPARAM) -> BOOL {
            (void)::PostMessageW(window, WM_COMMAND, IDOK, 0);
            return TRUE;
        },
        0);
}

void forget_ended(Boxes& all)
{
    for (auto it = all.open.begin(); it != all.open.end();) {
        if ((*it)->ended) {
            (*it)->thread.join();
            it = all.open.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

bool native_desktop_available()
{
    HWINSTA station = ::GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (station == nullptr || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed))
        return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void native_console_release()
{
    DWORD attached[2] = {};
    DWORD mode = 0;
    if (::GetConsoleProcessList(attached, 2) != 1)
        return; // a prompt, or another program, shares it
    for (const DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (!::GetConsoleMode(::GetStdHandle(stream), &mode))
            return; // redirected
    }
    (void)::FreeConsole();
}

bool native_window_register(const NativeWindowClass& windowClass)
{
    require_main_thread(__func__);
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    gClassName = wide_of(windowClass.className != nullptr ? windowClass.className : "");
    WNDCLASSEXW form{};
    form.cbSize = sizeof form;
    form.style = CS_HREDRAW | CS_VREDRAW;
    form.lpfnWndProc = window_proc;
    form.hInstance = instance;
    form.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(windowClass.iconId));
    form.hIconSm = ::LoadIconW(instance, MAKEINTRESOURCEW(windowClass.smallIconId));
    form.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    form.lpszMenuName = MAKEINTRESOURCEW(windowClass.menuId);
    form.lpszClassName = gClassName.c_str();
    if (form.hIcon == nullptr || form.hIconSm == nullptr)
        return false;
    gClass = ::RegisterClassExW(&form);
    return gClass != 0;
}

bool native_window_create(Window* window, const char* title, int width, int height)
{
    require_main_thread(__func__);
    if (gClass == 0 || gWindow != nullptr)
        return false;
    gOwner = window;
    gQuitPosted = false;
    gQuitCode = 0;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const std::wstring caption = wide_of(title != nullptr ? title : "");
    // Caption, system menu and minimize box; no sizing border, no maximize box.
    constexpr DWORD STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    gWindow = ::CreateWindowExW(0, gClassName.c_str(), caption.c_str(), STYLE, CW_USEDEFAULT, CW_USEDEFAULT, width,
                                height, nullptr, nullptr, instance, nullptr);
    if (gWindow == nullptr)
        return false;
    // The class's icons as the window's own too, which the taskbar and
    // Alt+Tab ask the window for.
    const auto icon_of = [](int index) { return static_cast<LPARAM>(::GetClassLongPtrW(gWindow, index)); };
    (void)::SendMessageW(gWindow, WM_SETICON, ICON_BIG, icon_of(GCLP_HICON));
    (void)::SendMessageW(gWindow, WM_SETICON, ICON_SMALL, icon_of(GCLP_HICONSM));
    (void)::ShowWindow(gWindow, SW_SHOWNORMAL);
    (void)::UpdateWindow(gWindow);
    // The log list fills the client area: unsorted, vertical scroll bar only.
    RECT client{};
    (void)::GetClientRect(gWindow, &client);
    gList = ::CreateWindowExW(0, L"LISTBOX", nullptr,
                              WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | LBS_HASSTRINGS, 0, 0,
                              client.right - client.left, client.bottom - client.top, gWindow,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(LIST_ID)), instance, nullptr);
    if (gList == nullptr) {
        (void)::DestroyWindow(gWindow);
        return false;
    }
    (void)::SendMessageW(gList, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    (void)::SetFocus(gList);
    return true;
}

bool native_accelerators_load(int id)
{
    gAccelerators = ::LoadAcceleratorsW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
    return gAccelerators != nullptr;
}

int native_message_loop()
{
    require_main_thread(__func__);
    MSG message{};
    for (;;) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0)
            return static_cast<int>(message.wParam);
        if (got < 0)
            return gQuitCode;
        if (gWindow != nullptr && gAccelerators != nullptr &&
            ::TranslateAcceleratorW(gWindow, gAccelerators, &message) != 0)
            continue;
        (void)::TranslateMessage(&message);
        (void)::DispatchMessageW(&message);
    }
}

void native_post_quit(int code)
{
    if (gQuitPosted)
        return;
    gQuitPosted = true;
    gQuitCode = code;
    ::PostQuitMessage(code);
}

void native_window_destroy()
{
    require_main_thread(__func__);
    if (gWindow == nullptr)
        return;
    (void)::ShowWindow(gWindow, SW_HIDE);
    (void)::DestroyWindow(gWindow);
}

void native_window_free()
{
    native_window_destroy();
    gOwner = nullptr;
    if (gAccelerators != nullptr)
        (void)::DestroyAcceleratorTable(gAccelerators);
    gAccelerators = nullptr;
    if (gClass != 0)
        (void)::UnregisterClassW(gClassName.c_str(), ::GetModuleHandleW(nullptr));
    gClass = 0;
}

void native_list_append(std::string_view line, int maxLines)
{
    require_main_thread(__func__);
    if (gList == nullptr)
        return;
    if (!gListSettling && ::PostMessageW(gWindow, WM_LIST_SETTLE, 0, 0)) {
        gListSettling = true;
        (void)::SendMessageW(gList, WM_SETREDRAW, FALSE, 0);
    }
    const std::wstring text = wide_of(line);
    (void)::SendMessageW(gList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // The list keeps the newest lines; the oldest go, one for one.
    LRESULT count = ::SendMessageW(gList, LB_GETCOUNT, 0, 0);
    while (count > maxLines) {
        (void)::SendMessageW(gList, LB_DELETESTRING, 0, 0);
        --count;
    }
    if (!gListSettling)
        (void)::SendMessageW(gList, LB_SETTOPINDEX, static_cast<WPARAM>(count > 0 ? count - 1 : 0), 0);
}

void native_list_clear()
{
    require_main_thread(__func__);
    if (gList != nullptr)
        (void)::SendMessageW(gList, LB_RESETCONTENT, 0, 0);
}

int native_list_count()
{
    if (gList == nullptr)
        return 0;
    return static_cast<int>(::SendMessageW(gList, LB_GETCOUNT, 0, 0));
}

int native_about_box_run(int id)
{
    require_main_thread(__func__);
    const INT_PTR result =
        ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), gWindow, about_proc, 0);
    gAboutBox = nullptr;
    return result == IDOK ? IDOK : IDCANCEL;
}

void native_about_box_close()
{
    if (gAboutBox != nullptr)
        (void)::EndDialog(gAboutBox, IDCANCEL);
}

void native_message_box_wait(std::string_view caption, std::string_view text)
{
    const std::wstring wideCaption = wide_of(caption);
    const std::wstring wideText = wide_of(text);
    ++gWaitedBoxes;
    (void)::MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    --gWaitedBoxes;
}

void native_message_box_open(std::string_view caption, std::string_view text)
{
    Boxes& all = boxes();
    std::lock_guard lock(all.mutex);
    forget_ended(all);
    auto box = std::make_unique<OpenBox>();
    OpenBox* mine = box.get();
    mine->thread = std::thread([mine, wideCaption = wide_of(caption), wideText = wide_of(text)] {
        mine->threadId = ::GetCurrentThreadId();
        if (!boxes().closing)
            (void)::MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(),
                                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        mine->ended = true;
    });
    all.open.push_back(std::move(box));
}

int native_message_boxes_open()
{
    Boxes& all = boxes();
    std::lock_guard lock(all.mutex);
    forget_ended(all);
    return static_cast<int>(all.open.size()) + gWaitedBoxes.load();
}

void native_message_boxes_close()
{
    // A box the main thread waits for, from inside whose loop the stop runs:
    // every dialog of this thread but the About box (closed on its own).
    if (gWaitedBoxes > 0) {
        (void)::EnumThreadWindows(
            ::GetCurrentThreadId(),
            [](HWND window, LPARAM) -> BOOL {
                wchar_t className[16] = {};
                if (window != gAboutBox && ::GetClassNameW(window, className, 16) > 0 &&
                    std::wstring_view(className) == L"#32770")
                    (void)::PostMessageW(window, WM_COMMAND, IDOK, 0);
                return TRUE;
            },
            0);
    }
    Boxes& all = boxes();
    std::lock_guard lock(all.mutex);
    all.closing = true;
    // A box whose thread has just started shows its window a moment later:
    // each pass tells what is open now to close.
    const auto until = std::chrono::steady_clock::now() + BOXES_CLOSE_WAIT;
    for (;;) {
        forget_ended(all);
        if (all.open.empty() || std::chrono::steady_clock::now() >= until)
            break;
        for (const std::unique_ptr<OpenBox>& box : all.open) {
            if (box->threadId != 0)
                close_thread_boxes(box->threadId);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A box that would not close by then is left to the process's end.
    for (std::unique_ptr<OpenBox>& box : all.open) {
        box->thread.detach();
        (void)box.release(); // its thread may still look at it
    }
    all.open.clear();
    all.closing = false;
}

} // namespace platform
