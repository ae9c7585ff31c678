#include "app/qt/updater_window.h"

#include <QAction>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "app/about_dialog.h"
#include "app/qt/about_box.h"
#include "app/qt/dialog_units.h"
#include "app/qt/port_list.h"
#include "app/qt/read_only_field.h"
#include "app/update_dialog.h"
#include "engine/strings.h"
#include "engine/timings.h"

static void initResources() {
    Q_INIT_RESOURCE(updater);
}

namespace q4m::app::qt {

namespace {

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Keeps the platform's exact bytes of each list entry, so the preselection
// compares what the port reported, not a re-encoding of it.
constexpr int NameBytesRole = Qt::UserRole + 1;

// The template gives Rescan Device the default-button style without making it
// the dialog's default: Enter stays Execute's. Qt ties the look to the role,
// so the look alone is asked for here.
class DefaultLookButton : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    void initStyleOption(QStyleOptionButton* option) const override {
        QPushButton::initStyleOption(option);
        option->features |= QStyleOptionButton::DefaultButton;
    }
};

}  // namespace

QIcon programIcon() {
    initResources();
    // Every size the icon is drawn in, so that none is drawn enlarged: the
    // picture at 2x scale takes the 128 or 256 one.
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/q4m/program-icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

QPixmap programPicture(QSize area, qreal scale) {
    const int side = std::min(area.width(), area.height());
    return programIcon().pixmap(QSize(side, side), scale);
}

template <typename W>
W* UpdaterWindow::add(W* widget, int id, int x, int y, int width, int height) {
    const DialogUnits du(font());
    widget->setGeometry(du.rect(x, y, width, height));
    if (id != 0) {
        widget->setObjectName(QStringLiteral("ctl%1").arg(id));
        widget->setProperty("controlId", id);
        controls_[id] = widget;
    }
    return widget;
}

UpdaterWindow::UpdaterWindow(int instanceNumber) : instanceNumber_(instanceNumber) {
    setFont(dialogFont());
    const DialogUnits du(font());
    // Caption, window menu and close box; no minimise or maximise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(du.x(239), du.y(161));

    execute_ =
        add(new QPushButton(fromUtf8(engine::controlText(engine::ControlText::Execute)), this),
            IdExecute, 119, 138, 50, 16);
    execute_->setDefault(true);
    auto* exit =
        add(new QPushButton(fromUtf8(engine::controlText(engine::ControlText::Exit)), this), IdExit,
            182, 138, 50, 16);
    auto* inLabel =
        add(new QLabel(fromUtf8(engine::controlText(engine::ControlText::MidiIn)), this), 0, 7, 7,
            225, 8);
    auto* outLabel =
        add(new QLabel(fromUtf8(engine::controlText(engine::ControlText::MidiOut)), this), 0, 7, 37,
            225, 8);
    auto* inList = add(new PortList(this), IdInList, 7, 15, 225, 12);
    auto* outList = add(new PortList(this), IdOutList, 7, 45, 225, 12);
    // Each label names its list, for assistive technology as for the eye.
    inLabel->setBuddy(inList);
    outLabel->setBuddy(outList);
    inList->setAccessibleName(inLabel->text());
    outList->setAccessibleName(outLabel->text());
    for (QComboBox* box : {inList, outList}) {
        // 115 units is the open height of the template's list.
        box->setMaxVisibleItems(std::max(1, du.y(115) / std::max(1, box->sizeHint().height())));
        box->resize(box->width(), std::max(box->height(), box->sizeHint().height()));
    }
    progress_ = add(new QProgressBar(this), IdProgress, 7, 107, 225, 14);
    progress_->setTextVisible(false);
    progress_->setValue(0);  // Qt's own start value, -1, would be read out when idle
    auto* status = add(new ReadOnlyField(this), IdStatus, 12, 91, 220, 12);
    auto* rescan = add(new DefaultLookButton(
                           fromUtf8(engine::controlText(engine::ControlText::RescanDevice)), this),
                       IdRescan, 145, 65, 87, 16);
    picture_ = add(new QLabel(this), IdPicture, 7, 134, 20, 20);
    picture_->setFocusPolicy(Qt::NoFocus);
    picture_->setAlignment(Qt::AlignCenter);
    auto* step = add(new ReadOnlyField(this), IdStep, 12, 78, 29, 12);
    add(new QLabel(this), IdNote, 7, 124, 225, 8);
    for (QPushButton* button : {execute_, exit, static_cast<QPushButton*>(rescan)})
        button->setAccessibleName(button->text().remove(QLatin1Char('&')));

    setTabOrder(execute_, exit);
    setTabOrder(exit, inList);
    setTabOrder(inList, outList);
    setTabOrder(outList, status);
    setTabOrder(status, rescan);
    setTabOrder(rescan, step);

    connect(execute_, &QPushButton::clicked, this, [this] {
        if (events_) events_->onExecute();
    });
    connect(rescan, &QPushButton::clicked, this, [this] {
        if (events_) events_->onRescan();
    });
    // Exit, Escape and the close box all come to reject(), where the logic decides.
    connect(exit, &QPushButton::clicked, this, &UpdaterWindow::reject);
}

UpdaterWindow::~UpdaterWindow() = default;

QWidget* UpdaterWindow::control(int id) const {
    const auto found = controls_.find(id);
    return found == controls_.end() ? nullptr : found->second;
}

QComboBox* UpdaterWindow::list(int id) const {
    return qobject_cast<QComboBox*>(control(id));
}

void UpdaterWindow::runModal(DialogEvents& events) {
    events_ = &events;
    events.onInitDialog();
    execute_->setFocus();
    exec();
    events.onDestroy();
    events_ = nullptr;
}

void UpdaterWindow::reject() {
    if (events_ && !events_->onCloseRequest()) return;
    QDialog::reject();
}

void UpdaterWindow::keyPressEvent(QKeyEvent* event) {
    // Only keys the focused control left alone arrive here (a focused button
    // takes its own Enter and Space); the logic decides what they mean.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool space = event->key() == Qt::Key_Space;
    if ((enter || space) && event->modifiers() == Qt::NoModifier && events_ &&
        !qobject_cast<QPushButton*>(focusWidget()) &&
        events_->onDialogKey(enter ? DialogKey::Enter : DialogKey::Space))
        return;
    QDialog::keyPressEvent(event);
}

void UpdaterWindow::listClear(int id) {
    if (auto* box = list(id)) box->clear();
}

void UpdaterWindow::listAppend(int id, std::string_view text) {
    QComboBox* box = list(id);
    if (!box) return;
    // QComboBox selects the first entry added to an empty list; the dialog's
    // lists keep no selection until one is made.
    const int before = box->currentIndex();
    box->addItem(fromUtf8(text));
    box->setItemData(box->count() - 1, QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                     NameBytesRole);
    if (before < 0) box->setCurrentIndex(-1);
}

int UpdaterWindow::listCount(int id) {
    const QComboBox* box = list(id);
    return box ? box->count() : 0;
}

std::string UpdaterWindow::listText(int id, int index) {
    const QComboBox* box = list(id);
    if (!box || index < 0 || index >= box->count()) return {};
    return box->itemData(index, NameBytesRole).toByteArray().toStdString();
}

int UpdaterWindow::listSelection(int id) {
    const QComboBox* box = list(id);
    return box ? box->currentIndex() : -1;
}

void UpdaterWindow::listSelect(int id, int index) {
    if (auto* box = list(id)) box->setCurrentIndex(index);
}

void UpdaterWindow::enableControl(int id, bool enable) {
    if (QWidget* widget = control(id)) widget->setEnabled(enable);
}

void UpdaterWindow::setControlText(int id, std::string_view text) {
    if (auto* edit = qobject_cast<QLineEdit*>(control(id))) {
        edit->setText(fromUtf8(text));
        edit->setCursorPosition(0);
    } else if (auto* label = qobject_cast<QLabel*>(control(id))) {
        label->setText(fromUtf8(text));
    }
}

void UpdaterWindow::setProgressRange(int low, int high) {
    progress_->setRange(low, high);
}

void UpdaterWindow::setProgressPos(int pos) {
    progress_->setValue(pos);
}

void UpdaterWindow::messageBox(std::string_view text, std::string_view caption, MessageIcon icon) {
    QMessageBox box(icon == MessageIcon::Stop ? QMessageBox::Critical : QMessageBox::Warning,
                    fromUtf8(caption), fromUtf8(text), QMessageBox::Ok, this);
    box.exec();
}

bool UpdaterWindow::askYesNo(std::string_view text, std::string_view caption) {
    QMessageBox box(QMessageBox::Warning, fromUtf8(caption), fromUtf8(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

int UpdaterWindow::focusedControl() {
    const QWidget* focused = focusWidget();
    return focused ? focused->property("controlId").toInt() : 0;
}

void UpdaterWindow::focusControl(int id) {
    if (QWidget* widget = control(id)) widget->setFocus(Qt::OtherFocusReason);
}

void UpdaterWindow::setAccessibleName(int id, std::string_view name) {
    if (QWidget* widget = control(id)) widget->setAccessibleName(fromUtf8(name));
}

void UpdaterWindow::setCaption(std::string_view text) {
    setWindowTitle(fromUtf8(text));
}

void UpdaterWindow::setProgramIcon() {
    setWindowIcon(programIcon());
    picture_->setPixmap(programPicture(picture_->size(), devicePixelRatioF()));
}

// The copies cascade as on Windows, a caption's height apart. The caption's
// height is known once the window manager has framed the window; until then
// it is guessed from the style, and the copy is placed again when it is known.
bool UpdaterWindow::placeCopy() {
    const QWindow* handle = windowHandle();
    const QScreen* shown = handle ? handle->screen() : screen();
    if (!shown) return false;
    const QMargins frame = handle ? handle->frameMargins() : QMargins();
    const bool framed = frame.top() > 0;
    const int caption =
        framed ? frame.top() : style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    const QRect area = shown->availableGeometry();
    const WindowOrigin at =
        cascadedWindowOrigin(instanceNumber_, width() + frame.left() + frame.right(),
                             height() + (framed ? frame.top() + frame.bottom() : caption), caption,
                             {area.left(), area.top(), area.right() + 1, area.bottom() + 1});
    // Framed and standing there: done. A manager may still be placing a window
    // it has just framed, and then the move is asked for again.
    if (framed && frameGeometry().topLeft() == QPoint(at.x, at.y)) return true;
    // Unframed, a position is the window's own (below where the caption will be).
    move(at.x, framed ? at.y : at.y + caption);
    return false;
}

void UpdaterWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (placed_) return;
    placed_ = true;
    placeCopy();
    // Qt hears of the frame without telling the widget: looked for a while,
    // until the framed window has stood where it belongs for a few looks (a
    // manager's own placement may come after the first).
    constexpr int LooksStanding = 5;
    auto* poll = new QTimer(this);
    poll->setInterval(engine::WindowFramePoll);
    connect(poll, &QTimer::timeout, this, [this, poll, tries = 0, standing = 0]() mutable {
        standing = placeCopy() ? standing + 1 : 0;
        if (standing == LooksStanding ||
            ++tries * engine::WindowFramePoll >= engine::WindowFrameWait)
            poll->deleteLater();
    });
    poll->start();
}

// Window managers own the window menu on Linux, so the item lives in the
// window's context menu and reaches the same system-command routing.
bool UpdaterWindow::addAboutItem(std::string_view text, unsigned commandId) {
    if (aboutAction_) return true;
    aboutAction_ = new QAction(fromUtf8(text), this);
    aboutAction_->setObjectName(QStringLiteral("aboutAction"));
    // A keyboard path in every state: the status line, which holds the focus
    // during a run, opens a menu of its own on the Menu key.
    aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
    aboutAction_->setShortcutContext(Qt::WindowShortcut);
    connect(aboutAction_, &QAction::triggered, this, [this, commandId] {
        if (events_) events_->onSysCommand(commandId, 0);
    });
    addAction(aboutAction_);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    return true;
}

void UpdaterWindow::runAboutBox(CAboutDlg& about) {
    AboutBox box(this);
    about.onInitDialog(box);
    box.exec();
}

// The window manager handles its own menu items; nothing reaches us here.
void UpdaterWindow::defaultSysCommand(unsigned, long) {}

void UpdaterWindow::postToUiThread(std::function<void()> task) {
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(task));
    }
    QMetaObject::invokeMethod(this, "runPosted", Qt::QueuedConnection);
}

// One task per wake-up: a task that opens a modal box lets the next ones run
// from the box's loop, in order, as they would have without it.
void UpdaterWindow::runPosted() {
    std::function<void()> task;
    {
        std::lock_guard lock(postedMutex_);
        if (posted_.empty()) return;
        task = std::move(posted_.front());
        posted_.pop_front();
    }
    task();
}

bool UpdaterWindow::onUiThread() const {
    return QThread::currentThread() == thread();
}

}  // namespace q4m::app::qt
