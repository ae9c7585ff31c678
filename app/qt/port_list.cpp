/*
 * Gives PortList its own accessibility interface. A factory, installed once, builds it for each
 * PortList. The list reports itself as a combo box whose name is its accessible name and whose
 * value is the shown entry. Its one child is the popup view, and it offers a show-menu action that
 * opens the popup.
 */
#include "app/qt/port_list.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>

namespace q4m::app::qt {
namespace {

class PortListAccessible : public QAccessibleWidget {
  public:
    explicit PortListAccessible(PortList* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return list()->currentText();
        return QAccessibleWidget::text(kind);  // the name: the widget's accessible name
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        // Expanded exactly while the popup view is showing.
        state.expanded = list()->view()->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }

    // The open list is the one child, as with Qt's own combo box.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(list()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // A null child, or any other object, is not ours and gives -1.
        return child && child->object() == list()->view() ? 0 : -1;
    }

    QStringList actionNames() const override {
        return QStringList{showMenuAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        // Press opens the popup too, as show-menu does.
        if (action == showMenuAction() || action == pressAction())
            list()->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }

  private:
    // The cast holds: only accessibleFor builds this class, and only for a PortList.
    PortList* list() const { return static_cast<PortList*>(widget()); }
};

QAccessibleInterface* accessibleFor(const QString&, QObject* object) {
    // Other objects get nullptr and are left to Qt's other factories.
    if (auto* list = dynamic_cast<PortList*>(object)) return new PortListAccessible(list);
    return nullptr;
}

}  // namespace

PortList::PortList(QWidget* parent) : QComboBox(parent) {
    // A static local, so only the first PortList built installs the factory, once per process.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFor);
        return true;
    }();
    (void)installed;
}

}  // namespace q4m::app::qt
