// The main window on Qt Widgets. The window's class, menu, accelerators and
// texts come from res/resources.h; Qt's events are turned into the messages
// of main_window_proc (a menu item or accelerator into WM_COMMAND, the close
// box into WM_DESTROY), and the socket notifications reach it through
// platform::async_select with the window handle kept here.
#include "app/main_window.h"

#include "app/about_box.h"
#include "app/icons.h"
#include "app/window_logic.h"
#include "log/log.h"
#include "platform/main_thread.h"
#include "platform/ui.h"
#include "resources.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeySequence>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPointer>
#include <QShortcut>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// What register_main_class records and create_main_window uses.
struct WindowClass {
    platform::WindowProc proc = nullptr;
    QIcon icon;      // icon 107
    QIcon smallIcon; // icon 108
    Qt::CursorShape cursor = Qt::ArrowCursor;
    QPalette::ColorRole background = QPalette::Window;
    int menuId = 0;
    const char* className = nullptr;
};

class MainWindow;

std::unique_ptr<WindowClass> mainClass;
MainWindow* mainWindow = nullptr;
QPointer<QListWidget> logList;
platform::Window mainWindowHandle{main_window_proc, nullptr};
bool windowDestroyed = false;
// The code WM_DESTROY posts with the quit message.
int destroyExitCode = 0;

// The quit message: posted once, taken by the message loop.
QEventLoop* messageLoop = nullptr;
bool quitPosted = false;
int quitCode = 0;

std::vector<QPointer<QMessageBox>> openErrorBoxes;
QtMessageHandler previousMessageHandler = nullptr;

QString text_of(std::string_view text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

class MainWindow final : public QMainWindow {
public:
    MainWindow() = default;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->accept();
        destroy_main_window();
    }

    void paintEvent(QPaintEvent*) override { main_window_proc(&mainWindowHandle, platform::WM_PAINT, 0, 0); }

    // The window has no maximize box; a window system that maximizes it all
    // the same (a double click on the caption, a keyboard shortcut of its
    // own) is overruled, and the window keeps its size.
    void changeEvent(QEvent* event) override
    {
        QMainWindow::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange)
            return;
        const Qt::WindowStates enlarged = Qt::WindowMaximized | Qt::WindowFullScreen;
        if ((windowState() & enlarged) != 0) {
            setWindowState(windowState() & ~enlarged);
            resize(MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
        }
    }
};

void post_quit_message(int code)
{
    if (quitPosted)
        return;
    quitPosted = true;
    quitCode = code;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            if (messageLoop != nullptr)
                messageLoop->exit(quitCode);
        },
        Qt::QueuedConnection);
}

// The About box over the client area, while the window is there.
void show_about()
{
    if (mainWindow != nullptr && !windowDestroyed) {
        QWidget* client = mainWindow->centralWidget() != nullptr ? mainWindow->centralWidget() : mainWindow;
        (void)about_box_run(mainWindow, client->mapToGlobal(QPoint(0, 0)));
    }
}

constexpr WindowActions WINDOW_ACTIONS{show_about, post_quit_message, destroy_main_window, window_ui_install};

void send_command(int command)
{
    main_window_proc(&mainWindowHandle, platform::WM_COMMAND, static_cast<std::uintptr_t>(command), 0);
}

// The main menu from its resource: pop-ups on the bar with their items, and
// items directly on the bar. Each item sends its command as WM_COMMAND.
void build_menu(QMenuBar* bar, int menuId)
{
    if (menuId != res::IDC_KAVLUNEFTPSRV)
        return;
    QMenu* popup = nullptr;
    for (const res::MenuEntry& entry : res::MAIN_MENU) {
        switch (entry.kind) {
        case res::MenuEntryKind::PopupBegin:
            popup = bar->addMenu(text_of(entry.text));
            break;
        case res::MenuEntryKind::PopupEnd:
            popup = nullptr;
            break;
        case res::MenuEntryKind::Item: {
            QAction* action = popup != nullptr ? popup->addAction(text_of(entry.text))
                                               : bar->addAction(text_of(entry.text));
            action->setMenuRole(QAction::NoRole);
            action->setData(entry.command);
            const int command = entry.command;
            QObject::connect(action, &QAction::triggered, action, [command] { send_command(command); });
            break;
        }
        }
    }
}

QKeySequence accelerator_keys(const res::Accelerator& accelerator)
{
    Qt::KeyboardModifiers modifiers;
    if (accelerator.alt)
        modifiers |= Qt::AltModifier;
    if (accelerator.shift)
        modifiers |= Qt::ShiftModifier;
    if (accelerator.control)
        modifiers |= Qt::ControlModifier;
    // Qt's key codes for letters are their upper-case ASCII codes, as virtual keys are.
    return QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(accelerator.virtualKey)));
}

// Lines that wait for the main thread are dropped oldest first beyond
// UI_PENDING_MAX, which must not be fewer than the list shows.
static_assert(MAX_LOG_LINES <= static_cast<int>(platform::UI_PENDING_MAX));

// The log list's side of the activity log.
void window_append_line(std::string_view line)
{
    platform::require_main_thread(__func__);
    if (logList == nullptr || windowDestroyed)
        return;
    logList->addItem(QString::fromLocal8Bit(log_display_text(line)));
    // The list keeps the newest lines; the oldest go, one for one.
    while (logList->count() > MAX_LOG_LINES)
        delete logList->takeItem(0);
    logList->scrollToBottom();
}

void window_clear_lines()
{
    platform::require_main_thread(__func__);
    if (logList != nullptr)
        logList->clear();
}

// A modal message box with the critical icon and no owner window. Raised on
// the main thread at start-up it runs its own loop, in which the main thread
// goes on routing, and returns once the operator has closed it. Otherwise
// (from a session, handed over by platform::error_box) it is opened and left
// to the operator: nobody waits for it. At most MAX_OPEN_ERROR_BOXES are open
// at once; what would open another goes to the log list as one line.
void window_error_box(std::string_view caption, std::string_view text, bool waitForOperator)
{
    platform::require_main_thread(__func__);
    switch (error_box_route(windowDestroyed || mainWindow == nullptr, window_error_boxes_open())) {
    case ErrorBoxRoute::StandardError:
        // Nobody is left to close it: the stop must not wait for a box.
        error_box_to_standard_error(caption, text);
        return;
    case ErrorBoxRoute::LogLine:
        // In its place: a box from a session arrives here among its lines.
        window_append_line(error_box_line(caption, text));
        return;
    case ErrorBoxRoute::Box:
        break;
    }
    auto* box = new QMessageBox(QMessageBox::Critical, text_of(caption), text_of(text), QMessageBox::Ok, nullptr);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    openErrorBoxes.emplace_back(box);
    QObject::connect(box, &QDialog::finished, box, [box] {
        std::erase_if(openErrorBoxes, [box](const QPointer<QMessageBox>& open) { return open == box; });
    });
    if (waitForOperator) {
        box->exec();
        delete box;
        return;
    }
    QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->show();
}

constexpr platform::UiSink WINDOW_SINK{window_append_line, window_clear_lines, window_error_box, false, true};

void close_error_boxes()
{
    // A box that is waited for ends its loop once control returns to it.
    // Closing a box takes it off the list: go through a copy.
    const std::vector<QPointer<QMessageBox>> open = openErrorBoxes;
    for (const QPointer<QMessageBox>& box : open) {
        if (box != nullptr)
            box->done(QMessageBox::Ok);
    }
}

// While the display is being opened, a failure to open it ends the program
// with a message instead of an abort, before any socket exists.
void on_startup_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "kavlune-ftpd: the operator window cannot be created: %s\n", qPrintable(message));
        std::fflush(stderr);
        std::_Exit(EXIT_WINDOW_FAILED);
    }
    if (previousMessageHandler != nullptr)
        previousMessageHandler(type, context, message);
}

} // namespace

bool window_display_available()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

bool register_main_class()
{
    icons_init();
    auto windowClass = std::make_unique<WindowClass>();
    windowClass->proc = main_window_proc;
    windowClass->icon = load_icon(res::IDI_KAVLUNEFTPSRV);
    windowClass->smallIcon = load_icon(res::IDI_SMALL);
    windowClass->cursor = Qt::ArrowCursor;
    windowClass->background = QPalette::Window;
    windowClass->menuId = res::IDC_KAVLUNEFTPSRV;
    windowClass->className = main_window_class_name();
    if (windowClass->icon.isNull() || windowClass->smallIcon.isNull())
        return false;
    // The class name is what the window system files the program's windows under.
    QCoreApplication::setApplicationName(QString::fromLatin1(main_window_class_name()));
    mainClass = std::move(windowClass);
    return true;
}

bool create_main_window()
{
    platform::require_main_thread(__func__);
    if (mainClass == nullptr || mainWindow != nullptr)
        return false;
    windowDestroyed = false;
    destroyExitCode = 0;
    quitPosted = false;
    quitCode = 0;

    // Caption, system menu and minimize box; no sizing border, no maximize box.
    auto* window = new MainWindow;
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window->setObjectName(QString::fromLatin1(mainClass->className));
    window->setWindowTitle(QString::fromLocal8Bit(main_window_title()));
    QIcon icon = mainClass->icon;
    for (const QSize& size : mainClass->smallIcon.availableSizes())
        icon.addPixmap(mainClass->smallIcon.pixmap(size));
    window->setWindowIcon(icon);
    window->setCursor(mainClass->cursor);
    window->setBackgroundRole(mainClass->background);
    build_menu(window->menuBar(), mainClass->menuId);
    window->setFixedSize(MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
    if (window->winId() == 0) {
        delete window;
        return false;
    }
    mainWindow = window;
    mainWindowHandle.owner = window;

    window->show();
    window->update();

    // The log list fills the client area: unsorted, vertical scroll bar only.
    auto* list = new QListWidget(window);
    list->setSortingEnabled(false);
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    window->setCentralWidget(list);
    list->show();
    logList = list;

    if (!window_start_server(&mainWindowHandle)) {
        // No root, or a listener that cannot deliver its notifications:
        // nothing can be served. The program ends with EXIT_WINDOW_FAILED,
        // also when a stop has closed the box that said why.
        destroyExitCode = EXIT_WINDOW_FAILED;
        quitCode = EXIT_WINDOW_FAILED;
        destroy_main_window();
    }
    return true;
}

bool load_accelerators()
{
    if (mainWindow == nullptr)
        return false;
    for (const res::Accelerator& accelerator : res::ACCELERATORS) {
        auto* shortcut = new QShortcut(accelerator_keys(accelerator), mainWindow);
        shortcut->setContext(Qt::WindowShortcut);
        const int command = accelerator.command;
        QObject::connect(shortcut, &QShortcut::activated, mainWindow, [command] { send_command(command); });
    }
    return true;
}

int main_message_loop()
{
    if (quitPosted)
        return quitCode;
    QEventLoop loop;
    messageLoop = &loop;
    const int code = loop.exec();
    messageLoop = nullptr;
    return code;
}

long main_window_proc(platform::Window*, unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    return window_route(WINDOW_ACTIONS, message, wParam, lParam, destroyExitCode);
}

void destroy_main_window()
{
    if (mainWindow == nullptr || windowDestroyed)
        return;
    windowDestroyed = true;
    about_box_close();
    close_error_boxes();
    mainWindow->hide();
    main_window_proc(&mainWindowHandle, platform::WM_DESTROY, 0, 0);
}

void main_window_free()
{
    destroy_main_window();
    // The error boxes closed by the stop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete mainWindow;
    mainWindow = nullptr;
    mainWindowHandle.owner = nullptr;
    logList = nullptr;
    mainClass.reset();
}

void window_ui_install()
{
    platform::ui_install(&WINDOW_SINK);
}

int window_error_boxes_open()
{
    return static_cast<int>(std::count_if(openErrorBoxes.begin(), openErrorBoxes.end(),
                                          [](const QPointer<QMessageBox>& box) { return box != nullptr; }));
}

QMainWindow* main_window()
{
    return mainWindow;
}

QListWidget* main_log_list()
{
    return logList;
}

platform::Window* main_window_handle()
{
    return &mainWindowHandle;
}

int win_main()
{
    load_window_strings();
    if (!register_main_class())
        return EXIT_WINDOW_FAILED;
    if (!create_main_window())
        return EXIT_WINDOW_FAILED;
    (void)load_accelerators();
    return main_message_loop();
}

int run_window(int argc, char** argv, ServerSettings settings)
{
    previousMessageHandler = qInstallMessageHandler(on_startup_message);
    QApplication application(argc, argv);
    qInstallMessageHandler(previousMessageHandler);
    // The window's destruction ends the program, not the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
    window_configure(WINDOW_ACTIONS, std::move(settings));
    const int code = win_main();
    main_window_free();
    return code;
}
