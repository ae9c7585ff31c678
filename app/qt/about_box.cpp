/*
 * Builds the Qt About box: a fixed-size dialog laid out in dialog units of the desktop font,
 * holding the program icon, a notice, an OK button and a read-only title field. The caller fills
 * the title field through setTitleText. Each control that has an id gets a "controlId" property
 * and a "ctl" object name carrying the same number as its ControlId.
 */
#include "app/qt/about_box.h"

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/about_dialog.h"
#include "app/qt/dialog_units.h"
#include "app/qt/read_only_field.h"
#include "app/qt/updater_window.h"
#include "engine/strings.h"

namespace q4m::app::qt {
namespace {

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString fromTable(engine::StringId id) {
    return fromUtf8(engine::loadString(id));
}

}  // namespace

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
    setFont(dialogFont());
    // Measured after setFont, so the units follow the font actually used; du.x(235) is 235
    // quarters of the average character width.
    const DialogUnits du(font());
    setWindowTitle(fromUtf8(engine::controlText(engine::ControlText::AboutCaption)));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The size changes only with the font, never with the user.
    setFixedSize(du.x(235), du.y(60));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(programIcon().pixmap(32, 32));
    // The icon shows no text, so assistive technology needs a name for it.
    icon->setAccessibleName(fromTable(engine::StringId::PictureName));
    icon->move(du.x(11), du.y(17));
    // Sizes the label to the pixmap just set.
    icon->adjustSize();

    auto* notice =
        new QLabel(fromUtf8(engine::controlText(engine::ControlText::AboutNotice)), this);
    notice->setObjectName(QStringLiteral("aboutNotice"));
    notice->setGeometry(du.rect(40, 44, 188, 8));

    auto* ok = new QPushButton(fromUtf8(engine::controlText(engine::ControlText::Ok)), this);
    ok->setObjectName(QStringLiteral("ctl1"));
    // 1 is IdExecute, the dialog's OK id.
    ok->setProperty("controlId", 1);
    ok->setGeometry(du.rect(178, 6, 50, 16));
    // Enter presses OK even while the title field has focus.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    title_ = new ReadOnlyField(this);
    title_->setObjectName(QStringLiteral("ctl1003"));
    title_->setProperty("controlId", IdAboutTitle);
    title_->setAccessibleName(fromTable(engine::StringId::TitleName));
    title_->setGeometry(du.rect(39, 19, 134, 14));
    // Focus starts on OK, not on the title field.
    ok->setFocus();
}

void AboutBox::setTitleText(std::string_view text) {
    // title_ is created in the constructor, so this may be called on any constructed box.
    title_->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace q4m::app::qt
