/*
 * Gives every ReadOnlyField an accessible interface that reports read-only, selectable text
 * instead of Qt's editable line edit, and keeps its tooltip in step with whether the text fits.
 * The first field built installs a factory that Qt consults for each object; the factory wraps
 * only ReadOnlyFields. The wrapper forwards selection, cursor and text queries to the line edit
 * and measures character boxes with the field's font over the same contents rectangle that the
 * tooltip check uses. Text changes and resizes both re-run that check.
 */
#include "app/qt/read_only_field.h"

#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFrame>

namespace q4m::app::qt {
namespace {

class ReadOnlyFieldAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit ReadOnlyFieldAccessible(ReadOnlyField* field)
        : QAccessibleWidget(field, QAccessible::EditableText) {}

    // Starts from the widget's usual state and changes only the three flags, so a screen reader
    // hears read-only text that can still be selected.
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = false;
        state.readOnly = true;
        state.selectableText = true;
        return state;
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return field()->text();
        return QAccessibleWidget::text(kind);
    }
    // Assistive technology reaches the selection and cursor methods below through this cast; other
    // interface types go to the base.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // There is at most one selection, index 0; for "abc" fully selected, start 0 and end 0 + 3 =
    // 3. Without one, both stay 0.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index != 0 || !field()->hasSelectedText()) return;
        *start = field()->selectionStart();
        *end = *start + static_cast<int>(field()->selectedText().size());
    }
    int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0) field()->deselect();
    }
    // The index is ignored because there is only one selection; end is turned into the length the
    // line edit takes.
    void setSelection(int, int start, int end) override {
        field()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return field()->cursorPosition(); }
    void setCursorPosition(int position) override { field()->setCursorPosition(position); }
    QString text(int start, int end) const override {
        return field()->text().mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(field()->text().size()); }
    // In screen coordinates, from the text's own metrics (the field never scrolls
    // far: its texts are short).
    QRect characterRect(int offset) const override {
        const QString text = field()->text();
        // Offsets outside the text get an empty rectangle.
        if (offset < 0 || offset >= text.size()) return {};
        const QFontMetrics metrics(field()->font());
        const QRect area = textArea();
        // The box starts after the width of the text before it: offset 2 in "abc" is placed after
        // the measured width of "ab".
        const int x = area.left() + metrics.horizontalAdvance(text.left(offset));
        const QRect local(x, area.top(), metrics.horizontalAdvance(text.at(offset)), area.height());
        return QRect(field()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint local = field()->mapFromGlobal(point);
        const QString text = field()->text();
        const QFontMetrics metrics(field()->font());
        const int x = local.x() - textArea().left();
        // Widens the prefix until it passes the point. A point left of the text gives 0, and one
        // beyond the last character gives -1.
        for (int i = 0; i < text.size(); ++i)
            if (metrics.horizontalAdvance(text.left(i + 1)) > x) return i;
        return -1;
    }
    // The line edit scrolls to keep its cursor visible, so visiting the end first and then the
    // start leaves the start in view.
    void scrollToSubstring(int start, int end) override {
        field()->setCursorPosition(end);
        field()->setCursorPosition(start);
    }
    // Reports no attributes, as one run covering the whole text.
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

  private:
    QLineEdit* field() const { return static_cast<QLineEdit*>(widget()); }
    QRect textArea() const {
        QStyleOptionFrame option;
        option.initFrom(field());
        QRect area =
            field()->style()->subElementRect(QStyle::SE_LineEditContents, &option, field());
        return area.marginsRemoved(field()->textMargins());
    }
};

// Asked before Qt's own factory (the last installed is asked first).
QAccessibleInterface* accessibleFor(const QString&, QObject* object) {
    // Returning null for every other object leaves it to the other factories.
    if (auto* field = dynamic_cast<ReadOnlyField*>(object))
        return new ReadOnlyFieldAccessible(field);
    return nullptr;
}

}  // namespace

ReadOnlyField::ReadOnlyField(QWidget* parent) : QLineEdit(parent) {
    // A function-local static is initialised once, so the factory is installed with the first
    // field however many are made.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFor);
        return true;
    }();
    (void)installed;
    setReadOnly(true);
    // Drawn on the window's colour, as read-only fields are, not as a field
    // waiting for input.
    QPalette colours = palette();
    colours.setBrush(QPalette::Base, colours.brush(QPalette::Window));
    setPalette(colours);
    // A text longer than the field (a system's reason for a missing MIDI
    // system) is whole in the tooltip; the field keeps its size.
    connect(this, &QLineEdit::textChanged, this, [this] { updateToolTip(); });
}

// The width is new only after the base class has handled the event, so the cut check comes after
// it.
void ReadOnlyField::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    updateToolTip();
}

void ReadOnlyField::updateToolTip() {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect area = style()
                           ->subElementRect(QStyle::SE_LineEditContents, &option, this)
                           .marginsRemoved(textMargins());
    // The line edit's own inner margin, two pixels a side.
    const bool cut = fontMetrics().horizontalAdvance(text()) > area.width() - 4;
    setToolTip(cut ? text() : QString());
}

}  // namespace q4m::app::qt
