// The main window: title, fixed size and flags, the menu and its
// accelerators, the log list, the dispatch of notifications and commands,
// and the ways the loop ends (Exit, Alt+X, the close box).
#include "window_fixture.h"

#include "log/log.h"
#include "platform/notify.h"
#include "resources.h"
#include "session/slots.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>

#include <cctype>
#include <future>


namespace {

using namespace kw;
using namespace kt;

// "{clock}" in a pattern stands for the log clock, h:m:s without leading
// zeros; everything else must match exactly.
const std::string CLOCK = "{clock}";
const std::string START_LINE = "Server Started at Time:" + CLOCK;

bool read_clock(const std::string& text, std::size_t* at)
{
    for (int field = 0; field < 3; ++field) {
        if (field > 0) {
            if (*at >= text.size() || text[*at] != ':')
                return false;
            ++*at;
        }
        std::size_t digits = 0;
        while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at])) && digits < 2) {
            ++*at;
            ++digits;
        }
        if (digits == 0)
            return false;
    }
    return true;
}

bool matches(const std::string& text, const std::string& pattern)
{
    std::size_t at = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t placeholder = pattern.find(CLOCK, from);
        const std::string literal = pattern.substr(from, placeholder == std::string::npos ? std::string::npos
                                                                                         : placeholder - from);
        if (text.compare(at, literal.size(), literal) != 0)
            return false;
        at += literal.size();
        if (placeholder == std::string::npos)
            return at == text.size();
        if (!read_clock(text, &at))
            return false;
        from = placeholder + CLOCK.size();
    }
}

std::string key_text(const QKeySequence& keys)
{
    return keys.toString(QKeySequence::PortableText).toStdString();
}

class MainWindowTest : public WindowTest {};

TEST_F(MainWindowTest, HasTheTitleTheFixedSizeAndNoMaximizeBox)
{
    ASSERT_TRUE(open_window());
    QMainWindow* window = main_window();
    EXPECT_EQ(window->windowTitle().toStdString(), "Kavlune  Ftp Server");
    EXPECT_STREQ(main_window_title(), "Kavlune  Ftp Server");
    EXPECT_STREQ(main_window_class_name(), "KAVLUNEFTPSRV");
    EXPECT_EQ(window->objectName().toStdString(), "KAVLUNEFTPSRV");
    EXPECT_EQ(window->size(), QSize(500, 400));
    EXPECT_EQ(window->minimumSize(), QSize(500, 400));
    EXPECT_EQ(window->maximumSize(), QSize(500, 400));

    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

    // Neither a resize nor a maximize changes its size.
    window->resize(800, 600);
    window->showMaximized();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), QSize(500, 400));
    window->showNormal();

    const QIcon icon = window->windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16))) << "the small icon";
    EXPECT_TRUE(sizes.contains(QSize(32, 32))) << "the program's icon";
}

TEST_F(MainWindowTest, TheLogListFillsTheClientArea)
{
    ASSERT_TRUE(open_window());
    QMainWindow* window = main_window();
    QListWidget* list = main_log_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(window->centralWidget(), list);
    EXPECT_FALSE(list->isSortingEnabled());
    const int menuHeight = window->menuBar()->height();
    EXPECT_GT(menuHeight, 0);
    EXPECT_EQ(list->geometry(), QRect(0, menuHeight, 500, 400 - menuHeight));
    EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(MainWindowTest, MenuBarHoldsFileHelpAndClearInThatOrder)
{
    ASSERT_TRUE(open_window());
    const QList<QAction*> bar = main_window()->menuBar()->actions();
    ASSERT_EQ(bar.size(), 3);

    struct Expected {
        std::string text;
        std::string mnemonic;
        std::vector<std::pair<std::string, int>> items; // text and command of each item; empty for a bar item
        int command;                                    // of a bar item
    };
    const std::vector<Expected> expected = {
        {"&File", "Alt+F", {{"E&xit", 105}}, 0},
        {"&Help", "Alt+H", {{"&About ...", 104}}, 0},
        {"Clear", "", {}, 32771},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        QAction* action = bar[static_cast<qsizetype>(i)];
        EXPECT_EQ(action->text().toStdString(), expected[i].text);
        EXPECT_EQ(key_text(QKeySequence::mnemonic(action->text())), expected[i].mnemonic);
        if (expected[i].items.empty()) {
            EXPECT_EQ(action->menu(), nullptr);
            EXPECT_EQ(action->data().toInt(), expected[i].command);
            continue;
        }
        ASSERT_NE(action->menu(), nullptr);
        const QList<QAction*> items = action->menu()->actions();
        ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[i].items.size()));
        for (std::size_t j = 0; j < expected[i].items.size(); ++j) {
            EXPECT_EQ(items[static_cast<qsizetype>(j)]->text().toStdString(), expected[i].items[j].first);
            EXPECT_EQ(items[static_cast<qsizetype>(j)]->data().toInt(), expected[i].items[j].second);
            // The accelerators are a table of their own; the items show no key.
            EXPECT_TRUE(items[static_cast<qsizetype>(j)]->shortcut().isEmpty());
        }
    }
    EXPECT_EQ(key_text(QKeySequence::mnemonic(QStringLiteral("E&xit"))), "Alt+X");
    EXPECT_EQ(key_text(QKeySequence::mnemonic(QStringLiteral("&About ..."))), "Alt+A");
}

TEST_F(MainWindowTest, AcceleratorsAreAltXAndAltA)
{
    ASSERT_TRUE(open_window());
    std::vector<std::string> keys;
    for (QShortcut* shortcut : main_window()->findChildren<QShortcut*>()) {
        EXPECT_EQ(shortcut->context(), Qt::WindowShortcut);
        keys.push_back(key_text(shortcut->key()));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alt+X", "Alt+A"}));
}

TEST_F(MainWindowTest, ClearOnTheMenuBarEmptiesTheListAndLaterLinesStartAtTheTop)
{
    ASSERT_TRUE(open_window());
    log_line("one");
    log_line("two");
    ASSERT_GE(main_log_list()->count(), 3); // the start line, then ours
    QAction* clear = main_window()->menuBar()->actions().at(2);
    clear->trigger();
    EXPECT_EQ(main_log_list()->count(), 0);
    log_line("after");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"after"}));
}

// Settings without an account: the log list says so once, after the start
// line, and the next window does not say it again.
TEST_F(MainWindowTest, SettingsWithoutAnAccountAreWarnedOfInTheLog)
{
    const std::string path = dir / "none.toml";
    write_file(path, settings_text(port, dir / "root", {}));
    ServerSettings settings;
    std::string error;
    ASSERT_TRUE(settings_load(path, &settings, &error)) << error;
    const std::string warning = settings_warning(path, settings);
    EXPECT_EQ(warning, path + ": no [[account]]: nobody can log in (add one with kavlune-ftpd --config " + path +
                           " --add-account NAME)");
    server_configure(std::move(settings));
    main_window_set_start_notes({warning});
    ASSERT_TRUE(open_window());
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(matches(lines[0], START_LINE)) << lines[0];
    EXPECT_EQ(lines[1], "Warning: " + warning);

    main_window_free();
    configure(port);
    ASSERT_TRUE(open_window());
    ASSERT_EQ(log_lines().size(), 1u);
}

// How a line is shown: a reply loses its closing LF CR, other control bytes
// are shown escaped, nothing else changes.
struct ShownCase {
    std::string logged;
    std::string shown;
};

class LogListShows : public MainWindowTest, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(LogListShows, TheLineAsTheOperatorReadsIt)
{
    ASSERT_TRUE(open_window());
    log_line(GetParam().logged.c_str());
    EXPECT_EQ(log_lines().back(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Lines, LogListShows,
                         ::testing::Values(ShownCase{"500 Unknown command.\n\r", "500 Unknown command."},
                                           ShownCase{"221 Good bye.\n\r", "221 Good bye."},
                                           ShownCase{"no\x01op", "no\\x01op"},
                                           ShownCase{"csi\xc2\x9b""2J \xe2\x82\xac", "csi\\xc2\\x9b2J \xe2\x82\xac"},
                                           ShownCase{"ends in CR LF\r\n", "ends in CR LF\\x0d\\x0a"},
                                           ShownCase{"", ""}, ShownCase{"  two spaces", "  two spaces"}));

TEST_F(MainWindowTest, TheNewestLineIsKeptInView)
{
    ASSERT_TRUE(open_window());
    QListWidget* list = main_log_list();
    for (int i = 0; i < 300; ++i)
        log_line(("line " + std::to_string(i)).c_str());
    QCoreApplication::processEvents();
    const QRect viewport = list->viewport()->rect();
    EXPECT_TRUE(viewport.intersects(list->visualItemRect(list->item(list->count() - 1))));
    EXPECT_FALSE(viewport.intersects(list->visualItemRect(list->item(0))));
    EXPECT_TRUE(list->verticalScrollBar()->isVisible());
}

// The list keeps the newest 10 000 lines: once it is full, each line of a
// real session pushes out the oldest one.
TEST_F(MainWindowTest, TheLogListKeepsTheNewestLinesOnly)
{
    ASSERT_TRUE(open_window());
    ASSERT_EQ(main_log_list()->count(), 1); // the start line
    for (int i = 1; i < MAX_LOG_LINES; ++i)
        log_line(("line " + std::to_string(i)).c_str());
    ASSERT_EQ(main_log_list()->count(), MAX_LOG_LINES);

    const std::vector<std::string> replies = on_client_thread([this] {
        std::vector<std::string> got;
        FtpClient client;
        if (!client.connect(port))
            return got;
        got.push_back(client.command("NOOP"));
        got.push_back(client.command("QUIT"));
        return got;
    });
    ASSERT_EQ(replies, (std::vector<std::string>{"530 User name required first or \"quit\".\n\r", "221 Good bye.\n\r"}));
    ASSERT_TRUE(pump_until([] {
        const auto lines = log_lines();
        return !lines.empty() && lines.back().find("disconnected.") != std::string::npos;
    }));
    // Users Number, noop, its argument and reply, quit, its argument and
    // reply, the disconnection: eight lines in, eight oldest out.
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(MAX_LOG_LINES));
    EXPECT_EQ(lines.front(), "line 8");
    EXPECT_EQ(lines[lines.size() - 8], "Users Number = 1: Max = 5");
    EXPECT_EQ(lines[lines.size() - 9], "line " + std::to_string(MAX_LOG_LINES - 1));
}

// Messages 1044 to 2043 reach slots 0 to 999 (the whole slot table, whatever
// max_clients is), in the window procedure itself. A slot is given its
// events by its first client; one that has had none ignores its message, and
// 2044 is nobody's.
TEST_F(MainWindowTest, SlotNotificationsReachTheirOwnSlot)
{
    ASSERT_TRUE(open_window());
    const std::vector<int> targets = {0, 1, 4, 5, 63, 64, 500, SLOT_CAPACITY - 2, SLOT_CAPACITY - 1};
    for (int i : targets)
        ASSERT_TRUE(slot_prepare(i)) << "slot " << i;
    auto reset_all = [&] {
        for (int i : targets) {
            slots[static_cast<std::size_t>(i)].readEvent->reset();
            slots[static_cast<std::size_t>(i)].writeEvent->reset();
        }
    };
    for (int target : targets) {
        SCOPED_TRACE(target);
        reset_all();
        main_window_proc(main_window_handle(), WM_SLOT_EVENT_BASE + static_cast<unsigned>(target), 0,
                         platform::make_event_param(platform::FD_WRITE));
        for (int i : targets) {
            EXPECT_EQ(slots[static_cast<std::size_t>(i)].readEvent->is_set(), i == target) << "slot " << i;
            EXPECT_EQ(slots[static_cast<std::size_t>(i)].writeEvent->is_set(), i == target) << "slot " << i;
        }
    }
    constexpr int NEVER_USED = 700;
    ASSERT_FALSE(slots[NEVER_USED].readEvent);
    for (unsigned message : {WM_SLOT_EVENT_BASE + NEVER_USED, WM_SLOT_EVENT_BASE + SLOT_CAPACITY}) {
        SCOPED_TRACE(message);
        reset_all();
        main_window_proc(main_window_handle(), message, 0, platform::make_event_param(platform::FD_READ));
        for (int i : targets)
            EXPECT_FALSE(slots[static_cast<std::size_t>(i)].readEvent->is_set()) << "slot " << i;
        EXPECT_FALSE(slots[NEVER_USED].readEvent);
    }
}

// WM_COMMAND's command is the low word of its parameter; the high word says
// where it came from (1 from an accelerator) and is no command of its own.
// A command of no menu item changes nothing: no line goes, no box opens, the
// window and the listener stay.
struct CommandCase {
    const char* name;
    std::uintptr_t wParam;
    bool clears;
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class WindowCommands : public MainWindowTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(WindowCommands, TheLowWordIsTheCommand)
{
    ASSERT_TRUE(open_window());
    log_line("a line to clear");
    const std::vector<std::string> before = log_lines();
    ASSERT_EQ(before.size(), 2u);
    ModalWatcher watcher([](QWidget* modal) { modal->close(); }, 2s);
    EXPECT_EQ(main_window_proc(main_window_handle(), platform::WM_COMMAND, GetParam().wParam, 0), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(watcher.seen(), 0) << "a box opened";
    EXPECT_EQ(log_lines(), GetParam().clears ? std::vector<std::string>{} : before);
    EXPECT_TRUE(main_window()->isVisible());
    EXPECT_EQ(server_listen_port(), port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowCommands,
    ::testing::Values(CommandCase{"Clear", res::CMD_CLEAR, true},
                      CommandCase{"ClearFromAnAccelerator", (1u << 16) | res::CMD_CLEAR, true},
                      CommandCase{"NoMenuItem", 999, false},
                      CommandCase{"ClearInTheHighWord", std::uintptr_t{res::CMD_CLEAR} << 16, false},
                      CommandCase{"ExitInTheHighWord", std::uintptr_t{res::CMD_EXIT} << 16, false},
                      CommandCase{"AboutInTheHighWord", std::uintptr_t{res::CMD_ABOUT} << 16, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A real client: login, a command and quit appear in the log list in order,
// each reply without its LF CR.
TEST_F(MainWindowTest, LinesOfARealSessionAppearInOrder)
{
    ASSERT_TRUE(open_window());
    const std::vector<std::string> replies = on_client_thread([this] {
        std::vector<std::string> got;
        FtpClient client;
        if (!client.connect(port))
            return got;
        got.push_back(client.banner());
        got.push_back(client.command("USER bob"));
        got.push_back(client.command("PASS secret"));
        got.push_back(client.command("NOOP"));
        got.push_back(client.command("QUIT"));
        got.push_back(client.connection().closed_by_peer() ? "closed" : "open");
        return got;
    });
    ASSERT_EQ(replies, (std::vector<std::string>{
                           "220 Kavlune Ftp-Server(v.0.5r) on line. Ready to execute You commands...\n\r",
                           "331 User name's been done. Password expected next.\n\r",
                           "230 Password's been accepted. You're logged in.\n\r", "500 Unknown command.\n\r",
                           "221 Good bye.\n\r", "closed"}));
    ASSERT_TRUE(pump_until([] {
        const auto lines = log_lines();
        return !lines.empty() && lines.back().find("disconnected.") != std::string::npos;
    }));
    const std::vector<std::string> expected = {
        START_LINE,
        "Users Number = 1: Max = 5",
        "user",
        "bob",
        "331 User name's been done. Password expected next.",
        "pass",
        "", // the password is never shown
        CLOCK + " >> - bob -  connected.",
        "230 Password's been accepted. You're logged in.",
        "noop",
        "",
        "500 Unknown command.",
        "quit",
        "",
        "221 Good bye.",
        CLOCK + " >> - bob -  disconnected.",
    };
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(matches(lines[i], expected[i])) << "line " << i << ": " << lines[i];

    const std::string path = save_screenshot(main_window(), "main_window");
    EXPECT_TRUE(exists(path));
}

// Ends the loop one way or another and checks what every stop must leave:
// code 0, the window gone from the screen, the listener closed.

// The main thread is busy (here: not routing at all) while a logged-in
// client sends commands: every reply still comes at once, since a session
// never waits for the main thread to take its log lines; once the main
// thread routes again, the list shows every line in order.
// Two wrong passwords ban the address, whose next connection is refused:
// each shown in one line, in the log list as the console writes it.
TEST_F(MainWindowTest, ABanAndTheRefusalItBringsAreShownAsTheConsoleShowsThem)
{
    const std::string limits = "login_failure_delay = 0\nmax_login_failures = 0\n"
                               "max_login_failures_per_address = 2\nlogin_ban_seconds = 600\n";
    configure(free_port(), limits);
    anyFreePort = true; // any free one: another is taken if it is not free by the start
    ASSERT_TRUE(open_window());
    auto guess_then_return = [](int serverPort) {
        std::vector<std::string> got;
        FtpClient guesser;
        if (!guesser.connect(serverPort))
            return got;
        for (int i = 0; i < 2; ++i) {
            got.push_back(guesser.command("USER bob"));
            got.push_back(guesser.command("PASS wrong"));
        }
        got.push_back(guesser.read_reply());
        FtpClient again;
        if (again.connect(serverPort))
            got.push_back(again.banner());
        return got;
    };
    const std::vector<std::string> expectedReplies = {
        "331 User name's been done. Password expected next.\n\r", "530 Password required. Access denied.\n\r",
        "331 User name's been done. Password expected next.\n\r", "530 Password required. Access denied.\n\r",
        "421 Too many failed logins. Closing connection.\n\r",   "421 Too many failed logins. Closing connection.\n\r"};
    ASSERT_EQ(on_client_thread([&] { return guess_then_return(port); }), expectedReplies);
    const std::string banLine = "Login Ban at Time:" + CLOCK + ": 127.0.0.1 for 600 s after 2 failed logins";
    const std::string refusalLine = "Refused 127.0.0.1: banned after failed logins";
    auto shown = [&](const std::vector<std::string>& lines) {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (matches(line, banLine) || line == refusalLine)
                found.push_back(matches(line, banLine) ? banLine : line);
        }
        return found;
    };
    ASSERT_TRUE(pump_until([&] { return shown(log_lines()).size() == 2; }));
    EXPECT_EQ(shown(log_lines()), (std::vector<std::string>{banLine, refusalLine}));

    // The console, with the same settings, writes the same lines.
    Server::Options options;
    options.limits = limits;
    Server console(options);
    ASSERT_TRUE(console.started());
    EXPECT_EQ(on_client_thread([&] { return guess_then_return(console.port()); }), expectedReplies);
    ASSERT_TRUE(console.process().wait_out_line(refusalLine));
    EXPECT_EQ(shown(console.process().out_lines()), shown(log_lines()));
}

TEST_F(MainWindowTest, ABusyMainThreadHoldsUpNoSession)
{
    constexpr int COMMANDS = 20;
    ASSERT_TRUE(open_window());
    FtpClient client;
    // The accept is the main thread's: the connect and login run while it routes.
    ASSERT_TRUE(on_client_thread([&] { return client.connect(port) && client.login("bob", "secret"); }));
    auto commands = std::async(std::launch::async, [&client] {
        std::vector<std::string> got;
        for (int i = 0; i < COMMANDS; ++i)
            got.push_back(client.command("MKD d" + std::to_string(i), 3000ms));
        return got;
    });
    ASSERT_EQ(commands.wait_for(10s), std::future_status::ready) << "a session waited for the main thread";
    const std::vector<std::string> replies = commands.get();
    for (int i = 0; i < COMMANDS; ++i)
        EXPECT_EQ(replies[static_cast<std::size_t>(i)], "257 Directory created.\n\r") << i;

    ASSERT_TRUE(pump_until([] {
        const auto lines = log_lines();
        return !lines.empty() && lines.back() == "257 Directory created." && lines.size() >= 3 * COMMANDS;
    }));
    const std::vector<std::string> lines = log_lines();
    const std::size_t first = lines.size() - 3 * COMMANDS;
    for (int i = 0; i < COMMANDS; ++i) {
        const std::size_t at = first + 3 * static_cast<std::size_t>(i);
        EXPECT_EQ(lines[at], "mkd") << at;
        EXPECT_EQ(lines[at + 1], "d" + std::to_string(i)) << at;
        EXPECT_EQ(lines[at + 2], "257 Directory created.") << at;
    }
}

class LoopEnd : public MainWindowTest {
protected:
    void expect_stop_by(const std::function<void()>& operatorAction)
    {
        bool listeningBefore = false;
        bool timedOut = false;
        QTimer act;
        act.setSingleShot(true);
        QObject::connect(&act, &QTimer::timeout, [&] {
            QMainWindow* window = main_window();
            window->activateWindow();
            pump_until([window] { return QApplication::activeWindow() == window; }, 2s);
            listeningBefore = server_listen_port() == port;
            operatorAction();
        });
        act.start(0);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timedOut = true;
            destroy_main_window();
        });
        guard.start(10000);

        const int code = win_main();
        EXPECT_FALSE(timedOut) << "the operator's action did not end the loop";
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(listeningBefore);
        EXPECT_FALSE(main_window()->isVisible());
        EXPECT_EQ(server_listen_port(), 0);
        Connection probe;
        EXPECT_FALSE(probe.connect(port)) << "the port is still open";
    }
};

TEST_F(LoopEnd, AltX)
{
    expect_stop_by([] { QTest::keyClick(main_window(), Qt::Key_X, Qt::AltModifier); });
}

TEST_F(LoopEnd, FileExitFromTheKeyboard)
{
    expect_stop_by([] {
        QTest::keyClick(main_window(), Qt::Key_F, Qt::AltModifier);
        QMenu* file = main_window()->menuBar()->actions().at(0)->menu();
        pump_until([file] { return file->isVisible(); }, 2s);
        QTest::keyClick(file, Qt::Key_X);
    });
}

TEST_F(LoopEnd, TheCloseBox)
{
    expect_stop_by([] { main_window()->close(); });
}

TEST_F(LoopEnd, ASessionInProgressDoesNotHoldUpTheStop)
{
    expect_stop_by([this] {
        // A logged-in client stays connected; its session is ended by the stop.
        auto client = std::make_shared<FtpClient>();
        ASSERT_TRUE(on_client_thread([this, client] { return client->connect(port) && client->login("bob", "secret"); }));
        QTest::keyClick(main_window(), Qt::Key_X, Qt::AltModifier);
        EXPECT_TRUE(on_client_thread([client] { return client->connection().closed_by_peer(); }));
    });
}

} // namespace
