// The About box (dialog IDD_ABOUTBOX): built from its template in
// res/resources.h, laid out in dialog units of its font, run modally over the
// main window, and driven by about_proc as the classic dialog procedure.
#pragma once

#include "resources.h"

#include <QPoint>
#include <QRect>

#include <cstdint>

class QDialog;
class QFont;
class QWidget;

// A font's dialog base units by the usual rule: x is the average width of
// the 52 letters A to Z and a to z, rounded; y is the font's height.
struct DialogBaseUnits {
    int x;
    int y;
};
[[nodiscard]] DialogBaseUnits dialog_base_units(const QFont& font);

// value * numerator / denominator, rounded half away from zero; -1 when
// denominator is 0.
[[nodiscard]] int dialog_mul_div(int value, int numerator, int denominator);

// A rectangle in dialog units to pixels: each edge is converted on its own
// (x by base.x / 4, y by base.y / 8), so that adjacent controls stay adjacent.
[[nodiscard]] QRect dialog_rect_to_pixels(const res::DialogRect& rect, DialogBaseUnits base);

// Runs the About box modally over owner, placed relative to the owner's
// client area at ownerClientOrigin (global coordinates). Returns the
// identifier it was ended with: res::IDOK or res::IDCANCEL.
int about_box_run(QWidget* owner, QPoint ownerClientOrigin);

// Ends an open About box as Cancel (at stop); does nothing when none is open.
void about_box_close();

// The dialog procedure: initialisation leaves the focus to the default
// button; OK and Cancel end the dialog with their identifier. Returns 1 when
// it handled the message, 0 otherwise.
long about_proc(QDialog* dialog, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
