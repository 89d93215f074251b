// The operator window of kavlune-ftpd.exe as Windows shows it, driven from
// outside as an operator (and Windows itself) would: the program started
// with real settings on a free loopback port, its window found by its class,
// and everything checked and done with Win32 messages (the title, size and
// styles, the menu as the resources build it, the list box and its lines,
// Alt+A, Esc, Alt+X, the About box, the error boxes). Sessions come from a
// loopback client of the test's own. Runs under Wine with a display
// (scripts/test-windows.sh starts Xvfb), or on Windows itself.
// Before <windows.h>, whose macros have some of its names (IDOK, IDCANCEL).
#include "resources.h"

#include "windows_fixture.h"

#include "platform/socket.h"
#include "session/replies.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wt;

constexpr int CMD_ABOUT = 104;
constexpr int CMD_EXIT = 105;
constexpr int CMD_CLEAR = 32771;
constexpr int MAX_LOG_LINES = 10000;
constexpr int MAX_OPEN_ERROR_BOXES = 5;

std::string window_text(HWND window)
{
    wchar_t text[512] = {};
    const int length = ::GetWindowTextW(window, text, 512);
    return narrow(std::wstring_view(text, static_cast<std::size_t>(length > 0 ? length : 0)));
}

std::string class_of(HWND window)
{
    wchar_t name[128] = {};
    const int length = ::GetClassNameW(window, name, 128);
    return narrow(std::wstring_view(name, static_cast<std::size_t>(length > 0 ? length : 0)));
}

// The top-level windows of a process, of a class ("" for any).
std::vector<HWND> windows_of(DWORD process, const std::string& className)
{
    struct Search {
        DWORD process;
        std::string className;
        std::vector<HWND> found;
    } search{process, className, {}};
    (void)::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            (void)::GetWindowThreadProcessId(window, &owner);
            if (owner == s->process && (s->className.empty() || class_of(window) == s->className))
                s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> children_of(HWND parent)
{
    std::vector<HWND> found;
    (void)::EnumChildWindows(
        parent,
        [](HWND child, LPARAM param) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// The texts of a dialog's controls, for a failure's message.
std::string box_texts(HWND box)
{
    std::string texts;
    for (HWND child : children_of(box))
        texts += "[" + window_text(child) + "]";
    return texts;
}

// True when one of a dialog's controls says text (or, not whole, begins with it).
bool box_says(HWND box, const std::string& text, bool whole)
{
    for (HWND child : children_of(box)) {
        const std::string shown = window_text(child);
        if (whole ? shown == text : shown.rfind(text, 0) == 0)
            return true;
    }
    return false;
}

// kavlune-ftpd.exe beside the tests' folder, started with its window on a
// settings file of the test's own.
class Program {
public:
    explicit Program(std::string extraSettings = {}, int port = 0) : port_(port != 0 ? port : free_port())
    {
        pt::fs::create_directories(folder_ / "root");
        pt::write_file(folder_ / "settings.toml",
                       "port = " + std::to_string(port_) + "\nlisten_address = \"127.0.0.1\"\nroot = \"" +
                           generic_text(folder_ / "root") + "\"\n" + extraSettings +
                           "\n[[account]]\nname = \"bob\"\npassword_hash = \"" + hash_of("secret") + "\"\n");
    }
    ~Program()
    {
        if (process_.hProcess != nullptr) {
            if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
                (void)::TerminateProcess(process_.hProcess, 99);
                (void)::WaitForSingleObject(process_.hProcess, 5000);
            }
            (void)::CloseHandle(process_.hProcess);
            (void)::CloseHandle(process_.hThread);
        }
    }

    // Starts the program and waits for its window.
    bool start()
    {
        wchar_t self[MAX_PATH] = {};
        (void)::GetModuleFileNameW(nullptr, self, MAX_PATH);
        const pt::fs::path exe = pt::fs::path(self).parent_path().parent_path() / L"kavlune-ftpd.exe";
        std::wstring line = L"\"" + exe.wstring() + L"\" --config \"" + (folder_ / "settings.toml").wstring() + L"\"";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out = ::CreateFileW((folder_ / "stdout.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE err = ::CreateFileW((folder_ / "stderr.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        const BOOL made = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                           folder_.path().c_str(), &startup, &process_);
        (void)::CloseHandle(out);
        (void)::CloseHandle(err);
        if (!made)
            return false;
        // Shown, with its log list in it.
        return wait_until([this] {
            const std::vector<HWND> found = windows_of(process_.dwProcessId, "KAVLUNEFTPSRV");
            if (found.empty() || !::IsWindowVisible(found.front()))
                return false;
            window_ = found.front();
            return list() != nullptr;
        });
    }

    [[nodiscard]] HWND window() const { return window_; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] DWORD id() const { return process_.dwProcessId; }
    [[nodiscard]] std::string err() const { return pt::read_file(folder_ / "stderr.txt"); }

    HWND list() const
    {
        for (HWND child : children_of(window_)) {
            if (class_of(child) == "ListBox" || class_of(child) == "LISTBOX")
                return child;
        }
        return nullptr;
    }
    int line_count() const { return static_cast<int>(::SendMessageW(list(), LB_GETCOUNT, 0, 0)); }
    std::string line(int index) const
    {
        const LRESULT length = ::SendMessageW(list(), LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
        if (length == LB_ERR)
            return {};
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        (void)::SendMessageW(list(), LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length));
        return narrow(text);
    }
    bool has_line(const std::string& wanted) const
    {
        const int count = line_count();
        for (int i = 0; i < count; ++i) {
            if (line(i).find(wanted) != std::string::npos)
                return true;
        }
        return false;
    }
    // The dialogs the program has open (the About box, message boxes).
    std::vector<HWND> dialogs() const { return windows_of(process_.dwProcessId, "#32770"); }

    // Types keys one after the other, each pressed and let go, as the
    // keyboard would, into the program's window in front.
    void keys(const std::vector<WORD>& typed) const
    {
        (void)::SetForegroundWindow(window_);
        for (const WORD key : typed) {
            INPUT inputs[2] = {};
            inputs[0].type = INPUT_KEYBOARD;
            inputs[0].ki.wVk = key;
            inputs[1] = inputs[0];
            inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
            (void)::SendInput(2, inputs, sizeof(INPUT));
            std::this_thread::sleep_for(100ms);
        }
    }

    // Sends a key as the keyboard would, with Alt held when asked, to the
    // program's window in front: the main window, or the one named.
    void key(WORD virtualKey, bool alt, HWND to = nullptr) const
    {
        (void)::SetForegroundWindow(to != nullptr ? to : window_);
        std::vector<INPUT> inputs;
        auto add = [&](WORD key, bool up) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wVk = key;
            input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
            inputs.push_back(input);
        };
        if (alt)
            add(VK_MENU, false);
        add(virtualKey, false);
        add(virtualKey, true);
        if (alt)
            add(VK_MENU, true);
        (void)::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    }

    // Waits for the program's end; its exit code, or -1.
    int wait_end(std::chrono::milliseconds limit = LIMIT) const
    {
        if (::WaitForSingleObject(process_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        (void)::GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<int>(code);
    }
    bool running() const { return ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

private:
    pt::Folder folder_;
    int port_;
    PROCESS_INFORMATION process_{};
    HWND window_ = nullptr;
};

class NativeWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(program.start()) << "no window appeared: " << program.err();
        // The server has started, and listens, once it says so.
        ASSERT_TRUE(wait_until([&] { return program.has_line("Server Started at Time:"); })) << program.err();
    }
    Program program;
};

TEST_F(NativeWindow, HasTheTitleTheSizeTheClassAndNoMaximizeBox)
{
    HWND window = program.window();
    EXPECT_EQ(window_text(window), "Kavlune  Ftp Server");
    EXPECT_EQ(class_of(window), "KAVLUNEFTPSRV");
    RECT frame{};
    ASSERT_TRUE(::GetWindowRect(window, &frame));
    EXPECT_EQ(frame.right - frame.left, 500);
    EXPECT_EQ(frame.bottom - frame.top, 400);
    const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
    EXPECT_NE(style & WS_CAPTION, 0);
    EXPECT_NE(style & WS_SYSMENU, 0);
    EXPECT_NE(style & WS_MINIMIZEBOX, 0);
    EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
    EXPECT_EQ(style & WS_THICKFRAME, 0) << "no sizing border";
}

// True under Wine, whose ntdll says its version.
bool under_wine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(NativeWindow, CarriesTheProgramsIcons)
{
    if (under_wine())
        GTEST_SKIP() << "Wine answers WM_GETICON from another process with no icon (the window has them: the "
                        "class is not registered without them, and the Resources tests check the images)";
    EXPECT_NE(::SendMessageW(program.window(), WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(::SendMessageW(program.window(), WM_GETICON, ICON_SMALL, 0), 0);
}

TEST_F(NativeWindow, TheLogListFillsTheClientAreaAndShowsTheStart)
{
    HWND list = program.list();
    ASSERT_NE(list, nullptr);
    RECT client{};
    RECT area{};
    ASSERT_TRUE(::GetClientRect(program.window(), &client));
    ASSERT_TRUE(::GetWindowRect(list, &area));
    EXPECT_EQ(area.right - area.left, client.right - client.left);
    EXPECT_EQ(area.bottom - area.top, client.bottom - client.top);
    const LONG_PTR style = ::GetWindowLongPtrW(list, GWL_STYLE);
    EXPECT_EQ(style & LBS_SORT, 0) << "unsorted";
    EXPECT_EQ(style & WS_HSCROLL, 0);
    EXPECT_TRUE(program.has_line("Server Started at Time:")) << program.line(0);
}

// The menu works from the keyboard: Alt, F, X is File, Exit.
TEST_F(NativeWindow, FileExitFromTheKeyboardEndsTheProgramWithZero)
{
    EXPECT_NE(::GetMenu(program.window()), nullptr) << "the window has its menu";
    program.keys({VK_MENU, 'F', 'X'});
    EXPECT_EQ(program.wait_end(), 0) << program.err();
}

TEST_F(NativeWindow, ClearEmptiesTheListAndLaterLinesStartAtTheTop)
{
    ASSERT_TRUE(wait_until([&] { return program.line_count() > 0; }));
    (void)::SendMessageW(program.window(), WM_COMMAND, CMD_CLEAR, 0);
    EXPECT_EQ(program.line_count(), 0);
    Client client;
    ASSERT_TRUE(client.connect(program.port()));
    EXPECT_EQ(client.reply(), std::string(REPLY_BANNER));
    EXPECT_TRUE(wait_until([&] { return program.line_count() > 0; }));
    EXPECT_EQ(program.line(0), "Users Number = 1: Max = 5");
}

TEST_F(NativeWindow, LinesOfASessionAppearInOrder)
{
    Client client;
    ASSERT_TRUE(client.connect(program.port()));
    EXPECT_EQ(client.reply(), std::string(REPLY_BANNER));
    ASSERT_TRUE(client.login());
    EXPECT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
    ASSERT_TRUE(wait_until([&] { return program.has_line("disconnected."); }));
    std::vector<std::string> lines;
    for (int i = 0; i < program.line_count(); ++i)
        lines.push_back(program.line(i));
    auto at = [&](const std::string& wanted) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(wanted) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    };
    EXPECT_GE(at("user"), 0);
    EXPECT_LT(at("user"), at("pass"));
    EXPECT_LT(at("pass"), at("quit"));
    EXPECT_LT(at("quit"), at("disconnected."));
}

TEST_F(NativeWindow, TheLogListKeepsTheNewestLinesOnly)
{
    Client client;
    ASSERT_TRUE(client.connect(program.port()));
    EXPECT_EQ(client.reply(), std::string(REPLY_BANNER));
    ASSERT_TRUE(client.login());
    // Each command logs its word, its argument and its reply: some 12 000
    // lines, sent 200 commands at a time (the classic framing takes every
    // line of a receive as a command of its own).
    constexpr int COMMANDS = 4000;
    constexpr int BATCH = 200;
    std::string batch;
    for (int i = 0; i < BATCH; ++i)
        batch += "NOOP\r\n";
    for (int sent = 0; sent < COMMANDS; sent += BATCH) {
        ASSERT_TRUE(client.send(batch));
        for (int i = 0; i < BATCH; ++i)
            ASSERT_FALSE(client.reply().empty()) << "reply " << sent + i;
    }
    EXPECT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
    const auto last_line = [&] { return program.line(program.line_count() - 1); };
    ASSERT_TRUE(wait_until([&] { return last_line().find("disconnected.") != std::string::npos; }, 60s))
        << last_line();
    EXPECT_EQ(program.line_count(), MAX_LOG_LINES);
    EXPECT_EQ(program.line(0).find("Server Started"), std::string::npos) << "the oldest lines have gone";
    // The newest line in view, with the scroll bar the list shows once it is
    // longer than the window, and none across.
    HWND list = program.list();
    EXPECT_TRUE(wait_until([&] { return (::GetWindowLongPtrW(list, GWL_STYLE) & WS_VSCROLL) != 0; }));
    EXPECT_EQ(::GetWindowLongPtrW(list, GWL_STYLE) & WS_HSCROLL, 0);
    RECT view{};
    ASSERT_TRUE(::GetClientRect(list, &view));
    const LRESULT lineHeight = ::SendMessageW(list, LB_GETITEMHEIGHT, 0, 0);
    ASSERT_GT(lineHeight, 0);
    EXPECT_TRUE(wait_until([&] {
        const LRESULT top = ::SendMessageW(list, LB_GETTOPINDEX, 0, 0);
        return top > 0 && top + view.bottom / lineHeight >= MAX_LOG_LINES - 1;
    })) << "top " << ::SendMessageW(list, LB_GETTOPINDEX, 0, 0);
}

// Alt+A opens the About box with its texts and the focus on OK, and Esc
// closes it; Help, About ... from the menu opens it too, and OK closes it.
TEST_F(NativeWindow, AltAOpensTheAboutBoxAndEscClosesIt)
{
    program.key('A', true);
    // Made, filled in and shown: a dialog is found as soon as it exists.
    ASSERT_TRUE(wait_until([&] { return !program.dialogs().empty() && ::IsWindowVisible(program.dialogs().front()); }))
        << "Alt+A opened nothing";
    HWND about = program.dialogs().front();
    EXPECT_EQ(window_text(about), "About...");
    EXPECT_EQ(::GetWindow(about, GW_OWNER), program.window());
    std::vector<std::string> texts;
    HWND ok = nullptr;
    for (HWND child : children_of(about)) {
        texts.push_back(window_text(child));
        if (class_of(child) == "Button")
            ok = child;
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Kavlune Ftp-Server\n     Version 0.5r"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "(C) Kavlune developers\n" KAVLUNE_TEST_VERSION ", for Windows"),
              texts.end());
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(window_text(ok), "OK");
    GUITHREADINFO focus{};
    focus.cbSize = sizeof focus;
    ASSERT_TRUE(::GetGUIThreadInfo(::GetWindowThreadProcessId(about, nullptr), &focus));
    EXPECT_EQ(focus.hwndFocus, ok) << "the focus is on OK";
    program.key(VK_ESCAPE, false, about);
    EXPECT_TRUE(wait_until([&] { return program.dialogs().empty(); })) << "Esc did not close it";

    (void)::PostMessageW(program.window(), WM_COMMAND, CMD_ABOUT, 0);
    ASSERT_TRUE(wait_until([&] { return !program.dialogs().empty(); }));
    (void)::PostMessageW(program.dialogs().front(), WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(wait_until([&] { return program.dialogs().empty(); }));
    EXPECT_TRUE(program.running());
}

TEST_F(NativeWindow, AltXEndsTheProgramWithZero)
{
    program.key('X', true);
    EXPECT_EQ(program.wait_end(), 0) << program.err();
}

TEST_F(NativeWindow, TheCloseBoxEndsTheProgramWithZero)
{
    (void)::PostMessageW(program.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(program.wait_end(), 0) << program.err();
}

// LIST without PORT raises the 'connect' box from the session, which
// answers at once and goes on while the box is open; more failures than
// boxes are log lines; the stop closes every box.
TEST_F(NativeWindow, ErrorBoxesNeverHoldASessionAndAtMostFiveAreOpen)
{
    constexpr int CLIENTS = MAX_OPEN_ERROR_BOXES + 2;
    for (int i = 0; i < CLIENTS; ++i) {
        SCOPED_TRACE(i);
        Client client;
        ASSERT_TRUE(client.connect(program.port()));
        EXPECT_EQ(client.reply(), std::string(REPLY_BANNER));
        ASSERT_TRUE(client.login());
        EXPECT_EQ(client.command("LIST"), std::string(REPLY_OPENING_DATA));
        EXPECT_EQ(client.reply(), std::string(REPLY_CANT_OPEN_DATA));
        EXPECT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
        EXPECT_TRUE(client.closed_by_peer());
        if (i == 0) {
            ASSERT_TRUE(wait_until([&] { return program.dialogs().size() == 1; }));
            HWND box = program.dialogs().front();
            // The box is filled in once it is there: its caption a moment later.
            EXPECT_TRUE(wait_until([&] { return window_text(box) == "Windows Socket Error"; })) << window_text(box);
            EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
            EXPECT_TRUE(wait_until([&] { return box_says(box, std::string(ERROR_CONNECT), true); }))
                << box_texts(box);
        }
    }
    EXPECT_TRUE(wait_until([&] { return program.dialogs().size() == MAX_OPEN_ERROR_BOXES; }));
    EXPECT_TRUE(wait_until([&] {
        int lines = 0;
        for (int i = 0; i < program.line_count(); ++i)
            lines += program.line(i) == "Windows Socket Error: 'connect' error.\\x0a Application failed" ? 1 : 0;
        return lines == CLIENTS - MAX_OPEN_ERROR_BOXES;
    }));
    EXPECT_EQ(program.dialogs().size(), static_cast<std::size_t>(MAX_OPEN_ERROR_BOXES));
    // With the boxes open a new client is greeted.
    Client late;
    ASSERT_TRUE(late.connect(program.port()));
    EXPECT_EQ(late.reply(), std::string(REPLY_BANNER));
    // Exit closes every box and ends the program.
    (void)::PostMessageW(program.window(), WM_COMMAND, CMD_EXIT, 0);
    EXPECT_EQ(program.wait_end(), 0) << program.err();
}

// The path of kavlune-ftpd.exe, beside the tests' folder.
std::wstring program_path()
{
    wchar_t self[MAX_PATH] = {};
    (void)::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (pt::fs::path(self).parent_path().parent_path() / L"kavlune-ftpd.exe").wstring();
}

// The resources that windres compiled into the program (from kavlune.rc.in)
// hold what resources.h gives the window.
class Resources : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = ::LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override
    {
        if (module != nullptr)
            (void)::FreeLibrary(module);
    }
    HMODULE module = nullptr;
};

std::string menu_text(HMENU menu, UINT position)
{
    wchar_t text[64] = {};
    const int length = ::GetMenuStringW(menu, position, text, 64, MF_BYPOSITION);
    return narrow(std::wstring_view(text, static_cast<std::size_t>(length > 0 ? length : 0)));
}

TEST_F(Resources, StringsMenuAndAcceleratorsAreThoseOfResourcesH)
{
    for (const res::StringEntry& entry : res::STRING_TABLE) {
        wchar_t text[128] = {};
        const int length = ::LoadStringW(module, static_cast<UINT>(entry.id), text, 128);
        EXPECT_EQ(narrow(std::wstring_view(text, static_cast<std::size_t>(length))), entry.text) << entry.id;
    }
    HMENU menu = ::LoadMenuW(module, MAKEINTRESOURCEW(res::IDC_KAVLUNEFTPSRV));
    ASSERT_NE(menu, nullptr);
    int onBar = 0;
    HMENU popup = nullptr;
    int inPopup = 0;
    for (const res::MenuEntry& entry : res::MAIN_MENU) {
        switch (entry.kind) {
        case res::MenuEntryKind::PopupBegin:
            popup = ::GetSubMenu(menu, onBar);
            EXPECT_NE(popup, nullptr) << entry.text;
            EXPECT_EQ(menu_text(menu, static_cast<UINT>(onBar)), entry.text);
            inPopup = 0;
            break;
        case res::MenuEntryKind::PopupEnd:
            EXPECT_EQ(::GetMenuItemCount(popup), inPopup);
            popup = nullptr;
            ++onBar;
            break;
        case res::MenuEntryKind::Item: {
            HMENU holder = popup != nullptr ? popup : menu;
            const int at = popup != nullptr ? inPopup++ : onBar++;
            EXPECT_EQ(menu_text(holder, static_cast<UINT>(at)), entry.text);
            EXPECT_EQ(::GetMenuItemID(holder, at), static_cast<UINT>(entry.command)) << entry.text;
            break;
        }
        }
    }
    EXPECT_EQ(::GetMenuItemCount(menu), onBar);
    (void)::DestroyMenu(menu);

    HACCEL table = ::LoadAcceleratorsW(module, MAKEINTRESOURCEW(res::IDC_KAVLUNEFTPSRV));
    ASSERT_NE(table, nullptr);
    ACCEL entries[8] = {};
    ASSERT_EQ(::CopyAcceleratorTableW(table, entries, 8), static_cast<int>(res::ACCELERATORS.size()));
    for (std::size_t i = 0; i < res::ACCELERATORS.size(); ++i) {
        const res::Accelerator& want = res::ACCELERATORS[i];
        EXPECT_EQ(entries[i].key, static_cast<WORD>(want.virtualKey));
        EXPECT_EQ(entries[i].cmd, static_cast<WORD>(want.command));
        EXPECT_NE(entries[i].fVirt & FVIRTKEY, 0);
        EXPECT_EQ((entries[i].fVirt & FALT) != 0, want.alt);
        EXPECT_EQ((entries[i].fVirt & FSHIFT) != 0, want.shift);
        EXPECT_EQ((entries[i].fVirt & FCONTROL) != 0, want.control);
    }
    (void)::DestroyAcceleratorTable(table);
}

TEST_F(Resources, TheIconsAreTheImagesOfResIcons)
{
    const std::pair<int, std::vector<int>> groups[] = {{res::IDI_KAVLUNEFTPSRV, {32, 48, 64}},
                                                       {res::IDI_SMALL, {16}}};
    for (const auto& [id, sides] : groups) {
        HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
        ASSERT_NE(found, nullptr) << id;
        const auto* group = static_cast<const unsigned char*>(::LockResource(::LoadResource(module, found)));
        ASSERT_NE(group, nullptr);
        // A group: reserved, type, count, then 14 bytes for each image (its width first).
        WORD count = 0;
        std::memcpy(&count, group + 4, sizeof count);
        std::vector<int> seen;
        for (WORD i = 0; i < count; ++i)
            seen.push_back(group[6 + 14 * i]);
        EXPECT_EQ(seen, sides) << id;
    }
}

// Reads the UTF-16 text or ordinal that a dialog template holds at *at.
std::string template_text(const unsigned char*& at)
{
    WORD first = 0;
    std::memcpy(&first, at, sizeof first);
    if (first == 0xFFFF) {
        WORD ordinal = 0;
        std::memcpy(&ordinal, at + 2, sizeof ordinal);
        at += 4;
        return "#" + std::to_string(ordinal);
    }
    std::wstring text;
    for (;;) {
        WORD c = 0;
        std::memcpy(&c, at, sizeof c);
        at += 2;
        if (c == 0)
            break;
        text += static_cast<wchar_t>(c);
    }
    return narrow(text);
}

TEST_F(Resources, TheAboutBoxTemplateIsThatOfResourcesH)
{
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(res::IDD_ABOUTBOX), MAKEINTRESOURCEW(5)); // RT_DIALOG
    ASSERT_NE(found, nullptr);
    const auto* start = static_cast<const unsigned char*>(::LockResource(::LoadResource(module, found)));
    ASSERT_NE(start, nullptr);
    DLGTEMPLATE head{};
    std::memcpy(&head, start, sizeof head);
    const res::DialogTemplate& form = res::ABOUT_BOX;
    EXPECT_EQ(head.x, form.rect.x);
    EXPECT_EQ(head.y, form.rect.y);
    EXPECT_EQ(head.cx, form.rect.cx);
    EXPECT_EQ(head.cy, form.rect.cy);
    EXPECT_EQ((head.style & DS_MODALFRAME) != 0, form.modalFrame);
    EXPECT_EQ((head.style & WS_CAPTION) == WS_CAPTION, form.hasCaption);
    EXPECT_EQ((head.style & WS_SYSMENU) != 0, form.systemMenu);
    ASSERT_EQ(head.cdit, res::ABOUT_BOX_CONTROLS.size());
    const unsigned char* at = start + 18; // DLGTEMPLATE as it lies in the resource
    EXPECT_EQ(template_text(at), "");     // no menu
    EXPECT_EQ(template_text(at), "");     // the dialog class
    EXPECT_EQ(template_text(at), form.caption);
    ASSERT_NE(head.style & DS_SETFONT, 0);
    WORD points = 0;
    std::memcpy(&points, at, sizeof points);
    at += 2;
    EXPECT_EQ(points, form.fontPointSize);
    EXPECT_EQ(template_text(at), form.fontFace);
    for (const res::DialogControl& control : res::ABOUT_BOX_CONTROLS) {
        SCOPED_TRACE(control.text);
        at = start + (((at - start) + 3) & ~static_cast<std::ptrdiff_t>(3)); // each item on a DWORD boundary
        DLGITEMTEMPLATE item{};
        std::memcpy(&item, at, sizeof item);
        at += 18;
        EXPECT_EQ(item.x, control.rect.x);
        EXPECT_EQ(item.y, control.rect.y);
        // An icon control takes the size of its icon: windres writes none.
        const bool sizedByItsIcon = control.kind == res::DialogControlKind::Icon;
        EXPECT_EQ(item.cx, sizedByItsIcon ? 0 : control.rect.cx);
        EXPECT_EQ(item.cy, sizedByItsIcon ? 0 : control.rect.cy);
        EXPECT_EQ(static_cast<short>(item.id), control.id);
        const std::string kind = template_text(at);
        const std::string text = template_text(at);
        WORD extra = 0;
        std::memcpy(&extra, at, sizeof extra);
        at += 2 + extra;
        switch (control.kind) {
        case res::DialogControlKind::Icon:
            EXPECT_EQ(kind, "#130"); // a static control
            EXPECT_EQ(item.style & SS_TYPEMASK, static_cast<DWORD>(SS_ICON));
            EXPECT_EQ(text, "#" + std::to_string(control.iconId));
            break;
        case res::DialogControlKind::Text: {
            EXPECT_EQ(kind, "#130");
            EXPECT_EQ(item.style & SS_TYPEMASK, static_cast<DWORD>(SS_LEFT));
            EXPECT_EQ((item.style & SS_NOPREFIX) != 0, control.noPrefix);
            // The attribution names what the window is built on: Windows here.
            std::string expected(control.text);
            const std::string qt = ", built with Qt 6";
            if (const std::size_t where = expected.find(qt); where != std::string::npos)
                expected.replace(where, qt.size(), ", for Windows");
            EXPECT_EQ(text, expected);
            break;
        }
        case res::DialogControlKind::DefPushButton:
            EXPECT_EQ(kind, "#128"); // a button
            EXPECT_EQ(item.style & 0x0F, static_cast<DWORD>(BS_DEFPUSHBUTTON));
            EXPECT_EQ(text, control.text);
            break;
        }
    }
}

// The event log shows a service's error with the program's message table:
// message 0xC0000001 is the text reported, as it is.
TEST_F(Resources, TheEventLogsMessageIsTheTextReported)
{
    const wchar_t* text = L"kavlune-ftpd: port 21: Address already in use";
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(text)};
    wchar_t shown[256] = {};
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                                          0xC0000001, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), shown, 256,
                                          reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
    ASSERT_GT(length, 0u) << ::GetLastError();
    EXPECT_EQ(narrow(std::wstring_view(shown, length)), "kavlune-ftpd: port 21: Address already in use\r\n");
}

TEST_F(Resources, TheVersionBlockCarriesTheBuildsVersion)
{
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(program_path().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(program_path().c_str(), 0, size, block.data()));
    auto value = [&](const wchar_t* name) {
        wchar_t* text = nullptr;
        UINT length = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
        if (!::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) || length == 0)
            return std::string();
        return narrow(std::wstring_view(text, length - 1));
    };
    EXPECT_EQ(value(L"FileVersion"), res::FILE_VERSION);
    EXPECT_EQ(value(L"ProductVersion"), res::PRODUCT_VERSION);
    EXPECT_EQ(value(L"FileDescription"), res::FILE_DESCRIPTION);
}

// A port another program holds: the start-up box says so (bind, then
// listen) and waits for the operator, the window stays, and nothing listens.
TEST(NativeWindowStart, APortInUseShowsBindThenListenAndKeepsTheWindow)
{
    platform::Socket holder = platform::socket_create_tcp();
    ASSERT_TRUE(platform::socket_bind(holder.get(), *platform::Endpoint::parse("127.0.0.1", 0)));
    ASSERT_TRUE(platform::socket_listen(holder.get(), 1));
    Program program({}, platform::socket_local_port(holder.get()));
    ASSERT_TRUE(program.start()) << program.err();
    for (const char* step : {"'bind' error.", "'listen' error."}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(wait_until([&] { return program.dialogs().size() == 1; }));
        HWND box = program.dialogs().front();
        // The box is filled in once it is there: its text a moment later.
        EXPECT_TRUE(wait_until([&] { return box_says(box, step, false); })) << box_texts(box);
        (void)::PostMessageW(box, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(wait_until([&] { return program.dialogs().empty() || program.dialogs().front() != box; }));
    }
    EXPECT_TRUE(program.running()) << "the window stays";
    EXPECT_NE(program.err().find("Address already in use"), std::string::npos) << program.err();
    (void)::PostMessageW(program.window(), WM_COMMAND, CMD_EXIT, 0);
    EXPECT_EQ(program.wait_end(), 0);
}

} // namespace
