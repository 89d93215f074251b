// Error boxes in the operator window: what they show, that the thread that
// raises one waits until the operator closes it while the main thread goes
// on serving, start-up failures that keep the window, and a stop that closes
// any open box instead of hanging on it.
#include "window_fixture.h"

#include "platform/ui.h"
#include "session/replies.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace kw;
using namespace kt;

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

// A box raised from another thread waits on that thread until it is closed;
// meanwhile the main thread routes a real session from greeting to goodbye.
TEST_F(ErrorBoxes, ABoxFromAnotherThreadBlocksItWhileASessionIsServed)
{
    ASSERT_TRUE(open_window());
    std::atomic<bool> returned{false};
    std::vector<std::string> served;
    bool blockedWhileServing = false;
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
        blockedWhileServing = !returned;
        press_ok(modal);
    });
    std::thread raiser([&] {
        platform::error_box(platform::ERROR_CAPTION, ERROR_CONNECT);
        returned = true;
    });
    EXPECT_TRUE(pump_until([&] { return returned.load(); }, 15s));
    raiser.join();

    EXPECT_EQ(watcher.seen(), 1);
    EXPECT_EQ(seen.caption, CAPTION);
    EXPECT_EQ(seen.text, CONNECT_TEXT);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_TRUE(blockedWhileServing) << "the raising thread went on before the box was closed";
    EXPECT_EQ(served, (std::vector<std::string>{"331 User name's been done. Password expected next.\n\r",
                                                "230 Password's been accepted. You're logged in.\n\r",
                                                "221 Good bye.\n\r"}));
}

// The real case: LIST without PORT raises the 'connect' box from the session
// thread; that session waits for it while a second client is served, and is
// answered 425 once the box is closed.
TEST_F(ErrorBoxes, ListWithoutPortBlocksItsSessionWhileAnotherIsServed)
{
    ASSERT_TRUE(open_window());
    auto first = std::make_shared<FtpClient>();
    ASSERT_TRUE(on_client_thread([this, first] { return first->connect(port) && first->login("bob", "secret"); }));

    std::shared_future<std::string> listing;
    std::string whileOpen = "unread";
    std::vector<std::string> served;
    BoxSeen seen;
    ModalWatcher watcher([&](QWidget* modal) {
        seen = look_at(modal);
        // The 150 reply has come before the box; the client is done reading it.
        listing.wait_for(5s);
        whileOpen = on_client_thread([first] { return first->connection().read_for(300ms); });
        served = on_client_thread([this] {
            std::vector<std::string> got;
            FtpClient second;
            if (!second.connect(port))
                return got;
            got.push_back(second.command("USER bob"));
            got.push_back(second.command("QUIT"));
            return got;
        });
        press_ok(modal);
    });
    listing = std::async(std::launch::async, [first] { return first->command("LIST", 5000ms); }).share();
    ASSERT_TRUE(pump_until([&] { return listing.wait_for(0ms) == std::future_status::ready; }, 10s));
    ASSERT_EQ(listing.get(), std::string(REPLY_OPENING_DATA));
    const std::string afterBox = on_client_thread([first] { return first->read_reply(10s); });

    EXPECT_EQ(watcher.seen(), 1);
    EXPECT_EQ(seen.caption, CAPTION);
    EXPECT_EQ(seen.text, CONNECT_TEXT);
    EXPECT_EQ(whileOpen, "") << "the session answered before the box was closed";
    EXPECT_EQ(served, (std::vector<std::string>{"331 User name's been done. Password expected next.\n\r",
                                                "221 Good bye.\n\r"}));
    EXPECT_EQ(afterBox, std::string(REPLY_CANT_OPEN_DATA));
}

// A stop while a box is open closes the box, releases the thread waiting on
// it and ends the loop with 0.
TEST_F(ErrorBoxes, AStopClosesAnOpenBoxAndReleasesItsThread)
{
    ASSERT_TRUE(open_window());
    std::atomic<bool> returned{false};
    ModalWatcher watcher([](QWidget*) {
        // What Exit, Alt+X, the close box and SIGTERM all come to.
        destroy_main_window();
    });
    std::thread raiser([&] {
        platform::error_box(platform::ERROR_CAPTION, ERROR_CONNECT);
        returned = true;
    });
    const int code = main_message_loop();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(watcher.seen(), 1);
    EXPECT_TRUE(pump_until([&] { return returned.load(); }, 5s)) << "the raising thread is still waiting";
    raiser.join();
    EXPECT_EQ(window_error_boxes_open(), 0);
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
