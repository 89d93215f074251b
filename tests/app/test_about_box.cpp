// The About box: dialog units to pixels, its texts and layout, and the ways
// it opens (Alt+A, Help > About) and closes (Esc, OK, the close box).
#include "window_fixture.h"

#include "app/about_box.h"
#include "resources.h"

#include <QDialog>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

namespace {

using namespace kw;

// Edges are converted one by one, rounding half away from zero, as the
// classic MapDialogRect does.
struct UnitsCase {
    res::DialogRect units;
    DialogBaseUnits base;
    QRect pixels;
};

class DialogUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(DialogUnits, ConvertEachEdge)
{
    EXPECT_EQ(dialog_rect_to_pixels(GetParam().units, GetParam().base), GetParam().pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Rects, DialogUnits,
    ::testing::Values(
        // The classic system font: 8 by 16.
        UnitsCase{{22, 17, 108, 76}, {8, 16}, QRect(44, 34, 216, 152)},
        UnitsCase{{40, 55, 30, 11}, {8, 16}, QRect(80, 110, 60, 22)},
        // 7 by 15: 22*7/4 = 38.5 rounds up to 39, (22+108)*7/4 = 227.5 to 228.
        UnitsCase{{22, 17, 108, 76}, {7, 15}, QRect(39, 32, 189, 142)},
        // 17*13/8 = 27.625 -> 28; (17+11)*13/8 = 45.5 -> 46.
        UnitsCase{{27, 17, 65, 11}, {6, 13}, QRect(41, 28, 97, 18)},
        UnitsCase{{0, 0, 0, 0}, {7, 14}, QRect(0, 0, 0, 0)}));

TEST(DialogMulDiv, RoundsHalfAwayFromZeroAndRefusesZero)
{
    EXPECT_EQ(dialog_mul_div(22, 7, 4), 39);
    EXPECT_EQ(dialog_mul_div(21, 7, 4), 37); // 36.75
    EXPECT_EQ(dialog_mul_div(-22, 7, 4), -39);
    EXPECT_EQ(dialog_mul_div(5, 3, 0), -1);
}

TEST(DialogBaseUnitsOf, TheFontsLettersAndHeight)
{
    kw::application();
    const QFont font(QStringLiteral("System"), 9);
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const DialogBaseUnits base = dialog_base_units(font);
    // Half the width of 52 letters over 26, rounded: the average width.
    EXPECT_LE(std::abs(base.x * 52 - letters), 52);
    EXPECT_EQ(base.y, metrics.height());
}

// What an open About box shows.
struct AboutSeen {
    bool opened = false;
    std::string caption;
    std::vector<std::string> texts;
    std::vector<QRect> textGeometry;
    QRect iconGeometry;
    bool iconShown = false;
    std::string buttonText;
    QRect buttonGeometry;
    bool buttonDefault = false;
    bool buttonFocused = false;
    QSize size;
    QSize minimumSize;
    QSize maximumSize;
    QPoint position;
    Qt::WindowFlags flags;
    bool modal = false;
    std::string fontFamily;
    int fontPointSize = 0;
    DialogBaseUnits base{};
    // Where the focus was when the box was looked at.
    bool active = false;
    std::string focused;
    bool windowFocus = false;
};

AboutSeen look_at(QWidget* modal)
{
    AboutSeen seen;
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (dialog == nullptr)
        return seen;
    seen.opened = true;
    seen.caption = dialog->windowTitle().toStdString();
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (!label->pixmap().isNull()) {
            seen.iconShown = true;
            seen.iconGeometry = label->geometry();
        } else {
            seen.texts.push_back(label->text().toStdString());
            seen.textGeometry.push_back(label->geometry());
        }
    }
    if (QPushButton* button = dialog->findChild<QPushButton*>()) {
        seen.buttonText = button->text().toStdString();
        seen.buttonGeometry = button->geometry();
        seen.buttonDefault = button->isDefault();
        // The focus moves into the box once the window system has made it
        // the active window and the application has followed: on a busy
        // machine, some time after this first look (the main window's list
        // still has it then, though the box may already count as active).
        seen.buttonFocused = QTest::qWaitFor([button] { return button->hasFocus(); }, 5000);
        seen.active = dialog->isActiveWindow();
        QWidget* focused = QApplication::focusWidget();
        seen.focused = focused == nullptr ? "nothing" : focused->metaObject()->className();
        seen.windowFocus = dialog->focusWidget() == button;
    }
    seen.size = dialog->size();
    seen.minimumSize = dialog->minimumSize();
    seen.maximumSize = dialog->maximumSize();
    seen.position = dialog->pos();
    seen.flags = dialog->windowFlags();
    seen.modal = dialog->isModal();
    seen.fontFamily = dialog->font().family().toStdString();
    seen.fontPointSize = dialog->font().pointSize();
    seen.base = dialog_base_units(dialog->font());
    return seen;
}

class AboutBox : public WindowTest {
protected:
    // Opens the box with openIt, looks at it, then closes it with closeIt.
    AboutSeen open_and_close(const std::function<void()>& openIt, const std::function<void(QDialog*)>& closeIt,
                             const std::string& screenshot = "")
    {
        AboutSeen seen;
        ModalWatcher watcher([&](QWidget* modal) {
            seen = look_at(modal);
            if (!screenshot.empty())
                save_screenshot(modal, screenshot);
            closeIt(qobject_cast<QDialog*>(modal));
        });
        openIt();
        EXPECT_FALSE(watcher.timedOut());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the About box is still open";
        return seen;
    }
};

TEST_F(AboutBox, AltAOpensItWithItsTextsAndLayoutAndEscClosesIt)
{
    ASSERT_TRUE(open_window());
    const AboutSeen seen = open_and_close([] { QTest::keyClick(main_window(), Qt::Key_A, Qt::AltModifier); },
                                          [](QDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); },
                                          "about_box");
    ASSERT_TRUE(seen.opened) << "Alt+A did not open the About box";
    EXPECT_EQ(seen.caption, "About...");
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.fontFamily, "System");
    EXPECT_EQ(seen.fontPointSize, 9);
    EXPECT_TRUE(seen.flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(seen.flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(seen.flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(seen.flags.testFlag(Qt::WindowContextHelpButtonHint));

    const DialogBaseUnits base = seen.base;
    ASSERT_GT(base.x, 0);
    ASSERT_GT(base.y, 0);
    // 108 x 76 units, fixed, at (22, 17) from the main window's client area.
    const QRect frame = dialog_rect_to_pixels({22, 17, 108, 76}, base);
    EXPECT_EQ(seen.size, frame.size());
    EXPECT_EQ(seen.minimumSize, frame.size());
    EXPECT_EQ(seen.maximumSize, frame.size());
    QWidget* client = main_window()->centralWidget();
    EXPECT_EQ(seen.position, client->mapToGlobal(QPoint(0, 0)) + frame.topLeft());

    ASSERT_EQ(seen.texts.size(), 2u);
    EXPECT_EQ(seen.texts[0], "Kavlune Ftp-Server\n     Version 0.5r");
    EXPECT_EQ(seen.textGeometry[0], dialog_rect_to_pixels({27, 9, 65, 18}, base));
    // Our own attribution, two lines, with the build's version.
    EXPECT_EQ(std::count(seen.texts[1].begin(), seen.texts[1].end(), '\n'), 1) << seen.texts[1];
    EXPECT_NE(seen.texts[1].find(KAVLUNE_PROJECT_VERSION), std::string::npos) << seen.texts[1];
    EXPECT_EQ(seen.textGeometry[1], dialog_rect_to_pixels({8, 28, 93, 19}, base));

    ASSERT_TRUE(seen.iconShown);
    EXPECT_EQ(seen.iconGeometry.topLeft(), dialog_rect_to_pixels({8, 9, 20, 20}, base).topLeft());

    EXPECT_EQ(seen.buttonText, "OK");
    EXPECT_EQ(seen.buttonGeometry, dialog_rect_to_pixels({40, 55, 30, 11}, base));
    EXPECT_TRUE(seen.buttonDefault);
    EXPECT_TRUE(seen.buttonFocused) << "the OK button has the focus; the box is " << (seen.active ? "" : "not ")
                                    << "active, the focus is on " << seen.focused << ", the box's focus widget is "
                                    << (seen.windowFocus ? "" : "not ") << "the button";
}

TEST_F(AboutBox, HelpAboutFromTheMenuOpensIt)
{
    ASSERT_TRUE(open_window());
    QAction* about = main_window()->menuBar()->actions().at(1)->menu()->actions().at(0);
    const AboutSeen seen = open_and_close([about] { about->trigger(); }, [](QDialog* dialog) { dialog->reject(); });
    EXPECT_TRUE(seen.opened);
    EXPECT_EQ(seen.caption, "About...");
}

// Each way out ends the dialog with its identifier.
struct CloseCase {
    const char* name;
    std::function<void(QDialog*)> close;
    int result;
};

class AboutBoxCloses : public AboutBox, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(AboutBoxCloses, WithItsIdentifier)
{
    ASSERT_TRUE(open_window());
    int result = -1;
    const AboutSeen seen = open_and_close(
        [&result] { result = about_box_run(main_window(), main_window()->centralWidget()->mapToGlobal(QPoint(0, 0))); },
        GetParam().close);
    EXPECT_TRUE(seen.opened);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_TRUE(main_window()->isVisible()) << "closing the About box leaves the window";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AboutBoxCloses,
    ::testing::Values(
        CloseCase{"OkClicked", [](QDialog* d) { QTest::mouseClick(d->findChild<QPushButton*>(), Qt::LeftButton); },
                  res::IDOK},
        CloseCase{"EnterOnTheDefaultButton", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, res::IDOK},
        CloseCase{"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, res::IDCANCEL},
        CloseCase{"CloseBox", [](QDialog* d) { d->close(); }, res::IDCANCEL}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(AboutProc, AnswersItsMessagesOnly)
{
    kw::application();
    QDialog dialog;
    dialog.show();
    EXPECT_EQ(about_proc(&dialog, platform::WM_INITDIALOG, 0, 0), 1);
    EXPECT_EQ(about_proc(&dialog, platform::WM_COMMAND, 3, 0), 0) << "not OK, not Cancel";
    EXPECT_EQ(about_proc(&dialog, platform::WM_PAINT, 0, 0), 0);
    EXPECT_TRUE(dialog.isVisible());
    // The identifier is in the low 16 bits; the high ones carry a notification code.
    EXPECT_EQ(about_proc(&dialog, platform::WM_COMMAND, (1u << 16) | static_cast<unsigned>(res::IDOK), 0), 1);
    EXPECT_EQ(dialog.result(), res::IDOK);
    EXPECT_FALSE(dialog.isVisible());
}

} // namespace
