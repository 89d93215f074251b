// Error boxes in the operator window: what they show, start-up failures
// that keep the window until the operator has closed their boxes, boxes
// raised by sessions that no session waits for (and that never hold a slot),
// at most five open at once, and a stop that closes every open box instead
// of hanging on it.
#include "window_fixture.h"

#include "expected_replies.h"
#include "platform/ui.h"
#include "session/replies.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace kw;
using namespace kt;
using kt::reply::BANNER;

const std::string BIND_TEXT = "'bind' error.\n Application failed";
const std::string LISTEN_TEXT = "'listen' error.\n Application failed";
const std::string CONNECT_TEXT = "'connect' error.\n Application failed";
const std::string CAPTION = "Windows Socket Error";

struct BoxSeen {
    std::string caption;
    std::string text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool hasOwner = true;
    Qt::WindowModality modality = Qt::NonModal;
    Qt::TextFormat format = Qt::AutoText;
};

BoxSeen look_at(QWidget* modal)
{
    BoxSeen seen;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr)
        return seen;
    seen.caption = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    seen.icon = box->icon();
    seen.hasOwner = box->parentWidget() != nullptr;
    seen.modality = box->windowModality();
    seen.format = box->textFormat();
    return seen;
}

void press_ok(QWidget* modal)
{
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
}

class ErrorBoxes : public WindowTest {};

// The listener's port is taken: the operator sees the 'bind' box, then the
// 'listen' box; the window stays and the start line is logged.
TEST_F(ErrorBoxes, APortInUseShowsBindThenListenAndKeepsTheWindow)
{
    DataListener holder; // listens on a free loopback port of its own
    configure(holder.port());
    std::vector<BoxSeen> boxes;
    bool shot = false;
    ModalWatcher watcher([&](QWidget* modal) {
        boxes.push_back(look_at(modal));
        if (!shot) {
            save_screenshot(modal, "error_box");
            shot = true;
        }
        press_ok(modal);
    });
    ASSERT_TRUE(open_window());
    ASSERT_FALSE(watcher.timedOut());

    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, BIND_TEXT);
    EXPECT_EQ(boxes[1].text, LISTEN_TEXT);
    for (const BoxSeen& box : boxes) {
        EXPECT_EQ(box.caption, CAPTION);
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_FALSE(box.hasOwner);
        EXPECT_EQ(box.modality, Qt::ApplicationModal);
        EXPECT_EQ(box.format, Qt::PlainText);
    }
    EXPECT_TRUE(main_window()->isVisible());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Server Started at Time:", 0), 0u) << lines[0];
    EXPECT_EQ(server_listen_port(), 0) << "nothing listens on a port of its own choosing";
    // The holder still has the port: a client reaches it, not us.
    Connection client;
    ASSERT_TRUE(client.connect(holder.port()));
    EXPECT_EQ(client.read_for(200ms), "");
}

struct RootCase {
    const char* name;
    bool stopWhileOpen; // a stop signal instead of the operator's OK
};

class RootBox : public WindowTest, public ::testing::WithParamInterface<RootCase> {};

// The root was a directory when the settings were checked and is a file by
// the time the window starts the server: the operator sees one box that
// names the root and the reason, and the program ends with 1 however the box
// is closed; nothing listens and nothing is logged.
TEST_P(RootBox, ARootThatCannotBeOpenedIsShownAndEndsTheProgramWithOne)
{
    std::filesystem::remove(dir / "root");
    write_file(dir / "root", "a file now");
    std::vector<BoxSeen> boxes;
    ModalWatcher watcher([&](QWidget* modal) {
        boxes.push_back(look_at(modal));
        if (GetParam().stopWhileOpen)
            destroy_main_window(); // what SIGTERM comes to
        else
            press_ok(modal);
    });
    load_window_strings();
    ASSERT_TRUE(register_main_class());
    ASSERT_TRUE(create_main_window());
    EXPECT_EQ(main_message_loop(), EXIT_WINDOW_FAILED);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "kavlune-ftpd");
    EXPECT_EQ(boxes[0].text, "the root directory " + dir / "root" + " cannot be opened: " + std::strerror(ENOTDIR));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(boxes[0].hasOwner);
    EXPECT_TRUE(log_lines().empty()) << "no start line without a root: " << log_lines().front();
    EXPECT_EQ(server_listen_port(), 0);
    EXPECT_FALSE(main_window()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Closing, RootBox,
                         ::testing::Values(RootCase{"ByTheOperator", false}, RootCase{"ByAStop", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A box raised from another thread is handed to the main thread and the
// raising thread goes on at once. The box stays open for the operator while
// the main thread routes a real session from greeting to goodbye.
TEST_F(ErrorBoxes, ABoxFromAnotherThreadDoesNotHoldIt)
{
    ASSERT_TRUE(open_window());
    auto raised = std::async(std::launch::async, [] { platform::error_box(platform::ERROR_CAPTION, ERROR_CONNECT); });
    ASSERT_EQ(raised.wait_for(5s), std::future_status::ready) << "the raising thread waits for the operator";

    std::vector<std::string> served;
    bool openWhileServing = false;
    BoxSeen seen;
    ModalWatcher watcher([&](QWidget* modal) {
        seen = look_at(modal);
        served = on_client_thread([this] {
            std::vector<std::string> got;
            FtpClient client;
            if (!client.connect(port))
                return got;
            got.push_back(client.command("USER bob"));
            got.push_back(client.command("PASS secret"));
            got.push_back(client.command("QUIT"));
            return got;
        });
        openWhileServing = modal->isVisible() && window_error_boxes_open() == 1;
        press_ok(modal);
    });
    EXPECT_TRUE(pump_until([&] { return watcher.seen() == 1 && window_error_boxes_open() == 0; }, 10s));

    EXPECT_EQ(seen.caption, CAPTION);
    EXPECT_EQ(seen.text, CONNECT_TEXT);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_FALSE(seen.hasOwner);
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_TRUE(openWhileServing) << "the box closed before the operator did";
    EXPECT_EQ(served, (std::vector<std::string>{"331 User name's been done. Password expected next.\n\r",
                                                "230 Password's been accepted. You're logged in.\n\r",
                                                "221 Good bye.\n\r"}));
}

// The real case: LIST without PORT raises the 'connect' box from the session
// thread, and the session answers 425 at once and goes on serving while the
// box is open.
TEST_F(ErrorBoxes, ListWithoutPortIsAnsweredAtOnceWhileItsBoxIsOpen)
{
    ASSERT_TRUE(open_window());
    auto client = std::make_shared<FtpClient>();
    ASSERT_TRUE(on_client_thread([this, client] { return client->connect(port) && client->login("bob", "secret"); }));
    const std::vector<std::string> replies = on_client_thread([client] {
        std::vector<std::string> got;
        got.push_back(client->command("LIST", 3000ms));
        got.push_back(client->read_reply(3000ms));
        return got;
    });
    EXPECT_EQ(replies, (std::vector<std::string>{std::string(REPLY_OPENING_DATA), std::string(REPLY_CANT_OPEN_DATA)}));

    ASSERT_TRUE(pump_until([] { return window_error_boxes_open() == 1; }, 5s)) << "no box for the operator";
    QWidget* modal = QApplication::activeModalWidget();
    const BoxSeen seen = look_at(modal);
    EXPECT_EQ(seen.caption, CAPTION);
    EXPECT_EQ(seen.text, CONNECT_TEXT);
    // The session goes on while the box is open.
    EXPECT_EQ(on_client_thread([client] { return client->command("QUIT", 3000ms); }), "221 Good bye.\n\r");
    EXPECT_TRUE(on_client_thread([client] { return client->connection().closed_by_peer(); }));
    EXPECT_EQ(window_error_boxes_open(), 1);
    press_ok(modal);
    EXPECT_TRUE(pump_until([] { return window_error_boxes_open() == 0; }, 5s));
}

// Failing LISTs from more clients than there are slots: every session ends
// while the boxes stay open, a later client is served, at most five boxes
// open, and each failure beyond them is one line in the log.
TEST_F(ErrorBoxes, FailingListsNeverHoldASlotAndOpenAtMostFiveBoxes)
{
    ASSERT_TRUE(open_window());
    constexpr int CLIENTS = MAX_OPEN_ERROR_BOXES + 2;
    for (int i = 0; i < CLIENTS; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::string> replies = on_client_thread([this] {
            std::vector<std::string> got;
            FtpClient client;
            if (!client.connect(port))
                return got;
            got.push_back(client.banner());
            if (!client.login("bob", "secret"))
                return got;
            got.push_back(client.command("LIST", 3000ms));
            got.push_back(client.read_reply(3000ms));
            got.push_back(client.command("QUIT", 3000ms));
            got.push_back(client.connection().closed_by_peer(3000ms) ? "closed" : "open");
            return got;
        });
        EXPECT_EQ(replies, (std::vector<std::string>{BANNER, std::string(REPLY_OPENING_DATA),
                                                     std::string(REPLY_CANT_OPEN_DATA), "221 Good bye.\n\r",
                                                     "closed"}));
        // The session has ended and freed its slot, box or no box.
        ASSERT_TRUE(pump_until([] {
            const auto lines = log_lines();
            return !lines.empty() && lines.back().find("disconnected.") != std::string::npos;
        }));
    }
    EXPECT_TRUE(pump_until([] { return window_error_boxes_open() == MAX_OPEN_ERROR_BOXES; }, 5s));
    QCoreApplication::processEvents();
    EXPECT_EQ(window_error_boxes_open(), MAX_OPEN_ERROR_BOXES);
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Windows Socket Error: 'connect' error.\\x0a Application failed"),
              CLIENTS - MAX_OPEN_ERROR_BOXES);

    // With the five boxes still open a new client is greeted, not refused.
    EXPECT_EQ(on_client_thread([this] {
                  FtpClient client;
                  return client.connect(port) ? client.banner() : std::string();
              }),
              BANNER);
    // The stop closes every box.
    destroy_main_window();
    EXPECT_EQ(window_error_boxes_open(), 0);
}

// A stop while boxes are open closes them all and ends the loop with 0.
TEST_F(ErrorBoxes, AStopClosesEveryOpenBox)
{
    ASSERT_TRUE(open_window());
    ModalWatcher watcher([](QWidget*) {
        // What Exit, Alt+X, the close box and SIGTERM all come to.
        destroy_main_window();
    });
    std::thread raiser([] {
        platform::error_box(platform::ERROR_CAPTION, ERROR_CONNECT);
        platform::error_box(platform::ERROR_CAPTION, ERROR_CONNECT);
    });
    raiser.join();
    const int code = main_message_loop();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(watcher.seen(), 1);
    EXPECT_EQ(window_error_boxes_open(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(server_listen_port(), 0);
}

// After the window is gone, a box is not shown at all: nobody could close it.
TEST_F(ErrorBoxes, NoBoxOnceTheWindowIsDestroyed)
{
    ASSERT_TRUE(open_window());
    destroy_main_window();
    ModalWatcher watcher([](QWidget* modal) { modal->close(); });
    platform::error_box(platform::ERROR_CAPTION, ERROR_ACCEPT);
    QCoreApplication::processEvents();
    EXPECT_EQ(watcher.seen(), 0);
}

} // namespace
