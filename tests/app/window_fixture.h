// The operator window in the test's own process: one QApplication (Qt's
// offscreen platform unless QT_QPA_PLATFORM names another), the real server
// started by the window on a free loopback port with a real settings file and
// a temporary root, and helpers that keep the main thread's event loop
// running while loopback clients talk to the server from threads of their own.
#pragma once

#include "app/main_window.h"
#include "app/settings.h"
#include "ftp_test_support.h"
#include "platform/main_thread.h"

#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace kw {

using namespace std::chrono_literals;

inline QApplication& application()
{
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "kavlune_tests";
        static char* argv[] = {name, nullptr};
        auto* created = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return *app;
}

// Runs the main thread's events until pred() holds or the time is up.
inline bool pump_until(const std::function<bool()>& pred, kt::Millis timeout = kt::DEFAULT_TIMEOUT)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs job on a thread of its own while the main thread keeps routing, and
// returns its result. The job's own waits bound the time it takes.
template <class Job>
auto on_client_thread(Job job, kt::Millis timeout = 20s) -> decltype(job())
{
    auto result = std::async(std::launch::async, std::move(job));
    pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, timeout);
    EXPECT_EQ(result.wait_for(0ms), std::future_status::ready) << "the client thread did not finish in time";
    return result.get();
}

// Calls onModal, from inside its own loop, for each modal window that opens
// (an About box, an error box). onModal must close it. A modal window still
// open when the watcher's time runs out is closed, so that no test can hang.
class ModalWatcher {
public:
    explicit ModalWatcher(std::function<void(QWidget*)> onModal, kt::Millis timeout = 10s)
        : onModal_(std::move(onModal)), deadline_(std::chrono::steady_clock::now() + timeout)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }
    ~ModalWatcher() { timer_.stop(); }
    [[nodiscard]] int seen() const { return seen_; }
    [[nodiscard]] bool timedOut() const { return timedOut_; }

private:
    void poll()
    {
        if (busy_)
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible())
            return;
        if (std::chrono::steady_clock::now() >= deadline_) {
            timedOut_ = true;
            modal->close();
            return;
        }
        if (modal == last_)
            return;
        last_ = modal;
        ++seen_;
        busy_ = true;
        onModal_(modal);
        busy_ = false;
    }

    std::function<void(QWidget*)> onModal_;
    std::chrono::steady_clock::time_point deadline_;
    QTimer timer_;
    QPointer<QWidget> last_;
    int seen_ = 0;
    bool busy_ = false;
    bool timedOut_ = false;
};

// A test with the operator window's sink installed and the server configured
// from a real settings file: account bob/secret, a free loopback port.
class WindowTest : public ::testing::Test {
protected:
    kt::TempDir dir;
    int port = 0;
    // The port was any free one (SetUp's), not one the test chose.
    bool anyFreePort = false;
    // The top-level lines of the settings, kept for a start on another port.
    std::string settingsLimits = kt::TEST_LIMITS;

    void SetUp() override
    {
        application();
        platform::main_thread_init();
        window_ui_install();
        kt::make_dir(dir / "root");
        configure(kt::free_port());
        anyFreePort = true;
    }

    void TearDown() override
    {
        main_window_free();
        // Whatever the window left queued (its quit message) goes now, while
        // no loop is running.
        QCoreApplication::processEvents();
    }

    // The server listens on listenPort, which the test chose; limits are
    // the top-level lines of the settings file.
    void configure(int listenPort, const std::string& limits = kt::TEST_LIMITS)
    {
        anyFreePort = false;
        port = listenPort;
        settingsLimits = limits;
        const std::string path = dir / "kavlune-ftpd.toml";
        kt::write_file(path, kt::settings_text(port, dir / "root", {{"bob", "secret"}}, "127.0.0.1", limits));
        ServerSettings settings;
        std::string error;
        ASSERT_TRUE(settings_load(path, &settings, &error)) << error;
        settings.requireListener = false;
        server_configure(std::move(settings));
    }

    // The steps of win_main up to the message loop. A port the fixture chose
    // because it was free may have been taken since, by any connection of
    // any process on the machine: the start would then wait in its 'bind'
    // box for an operator who never comes. Then the boxes are closed and the
    // window is made again on another free port.
    [[nodiscard]] bool open_window()
    {
        load_window_strings();
        for (int attempt = 1;; ++attempt) {
            bool boxed = false;
            std::optional<ModalWatcher> watcher;
            if (anyFreePort)
                watcher.emplace([&boxed](QWidget* modal) {
                    boxed = true;
                    modal->close();
                });
            if (!register_main_class() || !create_main_window())
                return false;
            watcher.reset();
            if (!boxed)
                break;
            if (attempt == 5)
                return false;
            main_window_free();
            configure(kt::free_port(), std::string(settingsLimits));
            anyFreePort = true;
        }
        if (!load_accelerators())
            return false;
        QMainWindow* window = main_window();
        window->activateWindow();
        return pump_until([window] { return QApplication::activeWindow() == window; }, 2s);
    }

    [[nodiscard]] static std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        QListWidget* list = main_log_list();
        for (int row = 0; list != nullptr && row < list->count(); ++row)
            lines.push_back(list->item(row)->text().toStdString());
        return lines;
    }

    // Saves a picture of widget as build/screenshots/<name>.png; the path.
    static std::string save_screenshot(QWidget* widget, const std::string& name)
    {
        QDir().mkpath(QStringLiteral(KAVLUNE_SCREENSHOT_DIR));
        const std::string path = std::string(KAVLUNE_SCREENSHOT_DIR) + "/" + name + ".png";
        EXPECT_TRUE(widget->grab().save(QString::fromStdString(path))) << path;
        return path;
    }
};

} // namespace kw
