#include "app/qt/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>

namespace q4m::app::qt {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average over the 52 letters, rounded, as dialog base units are defined.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    avgCharWidth_ = (letters / 26 + 1) / 2;
    fontHeight_ = metrics.height();
}

QRect DialogUnits::rect(int left, int top, int width, int height) const {
    return {x(left), y(top), x(width), y(height)};
}

QFont dialogFont() {
    // The desktop's own size: a user who enlarged the font gets a larger
    // window, as the message boxes already follow it.
    return QApplication::font();
}

}  // namespace q4m::app::qt
