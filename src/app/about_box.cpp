// The About box. Its controls come from res::ABOUT_BOX_CONTROLS; a button
// reports its identifier to about_proc as a WM_COMMAND, and Esc and the close
// box report Cancel, as a classic dialog does.
#include "app/about_box.h"

#include "app/icons.h"
#include "platform/main_thread.h"
#include "platform/window.h"

#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QPushButton>


namespace {

constexpr long DIALOG_TRUE = 1;
constexpr long DIALOG_FALSE = 0;
// The size of a standard icon, which an icon control takes whatever its
// template says.
constexpr int STANDARD_ICON_SIZE = 32;

constexpr std::string_view SYSTEM_FONT_FACE = "System";

QPointer<QDialog> openAboutBox;

QString text_of(std::string_view text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// A static text without "no prefix" shows "&x" as x (its mnemonic has no
// control to move to) and "&&" as "&".
QString static_text(std::string_view text, bool noPrefix)
{
    if (noPrefix)
        return text_of(text);
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return text_of(shown);
}

// The dialog's font. "System" names the system font, a bold face; elsewhere
// the face is taken as named.
QFont dialog_font(const res::DialogTemplate& form)
{
    QFont font(text_of(form.fontFace), form.fontPointSize);
    if (form.fontFace == SYSTEM_FONT_FACE)
        font.setBold(true);
    return font;
}

class AboutDialog final : public QDialog {
public:
    explicit AboutDialog(QWidget* owner)
        : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowCloseButtonHint)
    {
    }

    // Esc and the close box.
    void reject() override { about_proc(this, platform::WM_COMMAND, static_cast<std::uintptr_t>(res::IDCANCEL), 0); }
};

} // namespace

DialogBaseUnits dialog_base_units(const QFont& font)
{
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QString::fromLatin1(LETTERS));
    return DialogBaseUnits{(width / 26 + 1) / 2, metrics.height()};
}

int dialog_mul_div(int value, int numerator, int denominator)
{
    if (denominator == 0)
        return -1;
    const long long product = static_cast<long long>(value) * numerator;
    const long long magnitude = product < 0 ? -product : product;
    const long long divisor = denominator < 0 ? -static_cast<long long>(denominator) : denominator;
    const long long quotient = (2 * magnitude + divisor) / (2 * divisor);
    const bool negative = (product < 0) != (denominator < 0);
    return static_cast<int>(negative ? -quotient : quotient);
}

QRect dialog_rect_to_pixels(const res::DialogRect& rect, DialogBaseUnits base)
{
    const int left = dialog_mul_div(rect.x, base.x, 4);
    const int right = dialog_mul_div(rect.x + rect.cx, base.x, 4);
    const int top = dialog_mul_div(rect.y, base.y, 8);
    const int bottom = dialog_mul_div(rect.y + rect.cy, base.y, 8);
    return QRect(left, top, right - left, bottom - top);
}

long about_proc(QDialog* dialog, unsigned message, std::uintptr_t wParam, std::intptr_t)
{
    switch (message) {
    case platform::WM_INITDIALOG:
        return DIALOG_TRUE;
    case platform::WM_COMMAND: {
        const int id = static_cast<int>(platform::low_word(wParam));
        if (id == res::IDOK || id == res::IDCANCEL) {
            dialog->done(id);
            return DIALOG_TRUE;
        }
        break;
    }
    default:
        break;
    }
    return DIALOG_FALSE;
}

int about_box_run(QWidget* owner, QPoint ownerClientOrigin)
{
    platform::require_main_thread(__func__);
    const res::DialogTemplate& form = res::ABOUT_BOX;
    AboutDialog dialog(owner);
    dialog.setWindowTitle(text_of(form.caption));
    dialog.setFont(dialog_font(form));
    const DialogBaseUnits base = dialog_base_units(dialog.font());

    QPushButton* firstButton = nullptr;
    for (const res::DialogControl& control : res::ABOUT_BOX_CONTROLS) {
        const QRect where = dialog_rect_to_pixels(control.rect, base);
        switch (control.kind) {
        case res::DialogControlKind::Icon: {
            auto* icon = new QLabel(&dialog);
            icon->setPixmap(load_icon(control.iconId).pixmap(STANDARD_ICON_SIZE, STANDARD_ICON_SIZE));
            icon->setGeometry(where.x(), where.y(), STANDARD_ICON_SIZE, STANDARD_ICON_SIZE);
            break;
        }
        case res::DialogControlKind::Text: {
            auto* text = new QLabel(static_text(control.text, control.noPrefix), &dialog);
            text->setTextFormat(Qt::PlainText);
            // The template gives its lines; each is shown as given and cut
            // at the control's edge should it be wider.
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            text->setWordWrap(false);
            text->setGeometry(where);
            break;
        }
        case res::DialogControlKind::DefPushButton: {
            auto* button = new QPushButton(text_of(control.text), &dialog);
            button->setDefault(true);
            button->setGeometry(where);
            const auto id = static_cast<std::uintptr_t>(control.id);
            QObject::connect(button, &QPushButton::clicked, &dialog,
                             [&dialog, id] { about_proc(&dialog, platform::WM_COMMAND, id, 0); });
            if (firstButton == nullptr)
                firstButton = button;
            break;
        }
        }
    }

    const QRect frame = dialog_rect_to_pixels(form.rect, base);
    dialog.setFixedSize(frame.size());
    dialog.move(ownerClientOrigin + frame.topLeft());
    if (about_proc(&dialog, platform::WM_INITDIALOG, 0, 0) == DIALOG_TRUE && firstButton != nullptr)
        firstButton->setFocus(Qt::OtherFocusReason);

    openAboutBox = &dialog;
    const int result = dialog.exec();
    openAboutBox = nullptr;
    return result;
}

void about_box_close()
{
    if (openAboutBox != nullptr)
        about_proc(openAboutBox, platform::WM_COMMAND, static_cast<std::uintptr_t>(res::IDCANCEL), 0);
}
