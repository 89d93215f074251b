// The program's resources: identifiers and texts of the string table, the
// main menu, the accelerators, the About box, the icons and the version
// block. Every text the operator window shows, other than the log lines and
// the error boxes, comes from here; the icon images are in kavlune.qrc. The
// Windows build compiles the same resources from kavlune.rc.in with windres,
// and its tests compare what the program holds with this file.
#pragma once

#include "build_version.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace res {

// ---------------------------------------------------------------- identifiers

inline constexpr int IDS_APP_TITLE = 103;
inline constexpr int IDC_KAVLUNEFTPSRV = 109; // the class name's string, the menu and the accelerators
inline constexpr int IDD_ABOUTBOX = 103;
inline constexpr int IDI_KAVLUNEFTPSRV = 107; // the program's icon: window class and About box
inline constexpr int IDI_SMALL = 108;         // the small icon
inline constexpr int VS_VERSION_INFO = 1;

// Command identifiers, as menu items and accelerators deliver them.
inline constexpr int CMD_ABOUT = 104;
inline constexpr int CMD_EXIT = 105;
inline constexpr int CMD_CLEAR = 32771;

// Dialog button identifiers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
// A static control that is never addressed.
inline constexpr int IDC_STATIC = -1;

// ---------------------------------------------------------------- string table

struct StringEntry {
    int id;
    std::string_view text;
};

inline constexpr std::array<StringEntry, 2> STRING_TABLE{{
    {IDS_APP_TITLE, "Kavlune  Ftp Server"},
    {IDC_KAVLUNEFTPSRV, "KAVLUNEFTPSRV"},
}};

// Copies string id into buffer (size characters, the closing NUL included),
// cut to fit as the classic loader does. Returns the count copied, 0 when the
// table has no such string.
constexpr int load_string(int id, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    for (const StringEntry& entry : STRING_TABLE) {
        if (entry.id != id)
            continue;
        std::size_t length = entry.text.size();
        if (length > static_cast<std::size_t>(size - 1))
            length = static_cast<std::size_t>(size - 1);
        for (std::size_t i = 0; i < length; ++i)
            buffer[i] = entry.text[i];
        buffer[length] = '\0';
        return static_cast<int>(length);
    }
    buffer[0] = '\0';
    return 0;
}

// ---------------------------------------------------------------- menu IDC_KAVLUNEFTPSRV

enum class MenuEntryKind {
    PopupBegin, // a pop-up on the menu bar; the items up to its PopupEnd belong to it
    PopupEnd,
    Item,       // a command: inside a pop-up, or directly on the bar
};

struct MenuEntry {
    MenuEntryKind kind;
    std::string_view text; // "&" marks the mnemonic
    int command;           // Item only
};

inline constexpr std::array<MenuEntry, 7> MAIN_MENU{{
    {MenuEntryKind::PopupBegin, "&File", 0},
    {MenuEntryKind::Item, "E&xit", CMD_EXIT},
    {MenuEntryKind::PopupEnd, {}, 0},
    {MenuEntryKind::PopupBegin, "&Help", 0},
    {MenuEntryKind::Item, "&About ...", CMD_ABOUT},
    {MenuEntryKind::PopupEnd, {}, 0},
    {MenuEntryKind::Item, "Clear", CMD_CLEAR},
}};

// ---------------------------------------------------------------- accelerators IDC_KAVLUNEFTPSRV

struct Accelerator {
    char virtualKey; // an upper-case letter
    bool alt;
    bool shift;
    bool control;
    int command;
};

inline constexpr std::array<Accelerator, 2> ACCELERATORS{{
    {'X', true, false, false, CMD_EXIT},
    {'A', true, false, false, CMD_ABOUT},
}};

// ---------------------------------------------------------------- dialog IDD_ABOUTBOX

// What the operator window is built on, as the About box says it.
#ifdef _WIN32
#define KAVLUNE_WINDOW_TOOLKIT "for Windows"
#else
#define KAVLUNE_WINDOW_TOOLKIT "built with Qt 6"
#endif

// Positions and sizes are in dialog units of the dialog's font: a quarter of
// its average character width across, an eighth of its height down.
struct DialogRect {
    int x;
    int y;
    int cx;
    int cy;
};

enum class DialogControlKind {
    Icon,          // shows an icon resource, named by iconId
    Text,          // left-aligned static text, wrapped at word breaks
    DefPushButton, // the default push button
};

struct DialogControl {
    DialogControlKind kind;
    int id;
    std::string_view text;
    int iconId;
    DialogRect rect;
    bool noPrefix; // "&" is shown as it is, not as a mnemonic
};

struct DialogTemplate {
    std::string_view caption;
    std::string_view fontFace;
    int fontPointSize;
    DialogRect rect; // relative to the owner's client area
    bool modalFrame;
    bool hasCaption;
    bool systemMenu;
};

inline constexpr DialogTemplate ABOUT_BOX{"About...", "System", 9, {22, 17, 108, 76}, true, true, true};

inline constexpr std::array<DialogControl, 4> ABOUT_BOX_CONTROLS{{
    {DialogControlKind::Icon, IDC_STATIC, {}, IDI_KAVLUNEFTPSRV, {8, 9, 20, 20}, false},
    {DialogControlKind::Text, IDC_STATIC, "Kavlune Ftp-Server\n     Version 0.5r", 0, {27, 9, 65, 18}, true},
    // Our own attribution, with the build's version and what the window is
    // built on (the same text is in kavlune.rc.in for Windows).
    {DialogControlKind::Text, IDC_STATIC, "(C) Kavlune developers\n" KAVLUNE_VERSION ", " KAVLUNE_WINDOW_TOOLKIT, 0,
     {8, 28, 93, 19}, false},
    {DialogControlKind::DefPushButton, IDOK, "OK", 0, {40, 55, 30, 11}, false},
}};

// ---------------------------------------------------------------- icons

// The images of each icon group, smallest first, as paths in kavlune.qrc.
inline constexpr std::array<std::string_view, 3> ICON_PROGRAM_FILES{
    ":/icons/kavlune-32.png", ":/icons/kavlune-48.png", ":/icons/kavlune-64.png"};
inline constexpr std::array<std::string_view, 1> ICON_SMALL_FILES{":/icons/kavlune-16.png"};

// ---------------------------------------------------------------- version VS_VERSION_INFO

// File and product version are the build's. The release name "0.5r" of
// the About box's first text and of the classic banner is part of those
// texts, not a version of the build.
inline constexpr std::string_view FILE_VERSION = KAVLUNE_VERSION_FOUR_PARTS;
inline constexpr std::string_view PRODUCT_VERSION = KAVLUNE_VERSION_FOUR_PARTS;
inline constexpr std::string_view FILE_DESCRIPTION = "Kavlune Ftp-Server";

} // namespace res
