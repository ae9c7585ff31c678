// The real Qt window, offscreen: template 103's controls with their ids,
// texts, tab order and default button; the About item and box; an error box
// raised from another thread through the dialog's bridge; and a modal run
// that ends on Escape.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <map>
#include <thread>

#include "app/qt/about_box.h"
#include "app/qt/qt_app_platform.h"
#include "app/qt/updater_window.h"
#include "app/ui_language.h"
#include "app/update_dialog.h"
#include "engine/strings.h"
#include "midi/portable/portable_timer.h"
#include "midi/virtual/virtual_service.h"
#include "tests/app/dialog_rig.h"

// Qt is not built with ThreadSanitizer: its own thread pool's allocations and
// futex-based locks are invisible to it and show up as races between Qt's
// threads. Calls made from inside Qt are ignored; our code stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}

// fontconfig keeps a cache for the process's life, which LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace q4m::app::qt {
namespace {

class QtView : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "qt_view_test";
        static char* argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!QApplication::instance()) new QApplication(argc, argv);
    }

    void SetUp() override {
        midi.addOutputDevice("Midi Through Port-0");
        midi.addOutputDevice("VEXA Q Series (2)");
        midi.addInputDevice("VEXA Q Series (2)");
    }

    // Runs fn from the event loop every few ms until it returns true, or
    // until the test's window goes.
    void whenReady(std::function<bool()> fn) {
        auto* poll = new QTimer(&window);
        poll->setInterval(5);
        QObject::connect(poll, &QTimer::timeout, [poll, fn] {
            if (fn()) poll->deleteLater();
        });
        poll->start();
    }

    midi::VirtualMidiService midi;
    midi::PortableTimerService timer;
    UpdaterWindow window;
};

TEST_F(QtView, HasTheTemplateControlsTabOrderAndDefaultButton) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 2);
    dialog.onInitDialog();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Vexa Q4m System 1.10 Updater (2)"));

    auto* execute = qobject_cast<QPushButton*>(window.control(IdExecute));
    auto* exit = qobject_cast<QPushButton*>(window.control(IdExit));
    auto* rescan = qobject_cast<QPushButton*>(window.control(IdRescan));
    ASSERT_TRUE(execute && exit && rescan);
    EXPECT_EQ(execute->text(), "Execute");
    EXPECT_EQ(exit->text(), "Exit");
    EXPECT_EQ(rescan->text(), "Rescan Device");
    EXPECT_TRUE(execute->isDefault());
    EXPECT_FALSE(rescan->isDefault());
    EXPECT_TRUE(qobject_cast<QComboBox*>(window.control(IdInList)));
    EXPECT_TRUE(qobject_cast<QProgressBar*>(window.control(IdProgress)));
    EXPECT_TRUE(window.control(IdPicture));
    for (const int id : {IdStatus, IdStep}) {
        auto* edit = qobject_cast<QLineEdit*>(window.control(id));
        ASSERT_TRUE(edit) << id;
        EXPECT_TRUE(edit->isReadOnly());
    }
    // The note line: empty, out of the tab order, its text as the logic sets it.
    auto* note = qobject_cast<QLabel*>(window.control(IdNote));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->text().isEmpty());
    EXPECT_EQ(note->focusPolicy(), Qt::NoFocus);
    window.setControlText(IdNote, "not proven: the device does not answer read-back");
    EXPECT_EQ(note->text(), QStringLiteral("not proven: the device does not answer read-back"));
    window.setControlText(IdNote, "");
    // Preselected by name for instance 2; the output list has two entries.
    auto* outList = qobject_cast<QComboBox*>(window.control(IdOutList));
    EXPECT_EQ(outList->count(), 2);
    EXPECT_EQ(outList->currentIndex(), 1);
    EXPECT_EQ(qobject_cast<QComboBox*>(window.control(IdInList))->currentIndex(), 0);

    const int order[] = {IdExecute, IdExit, IdInList, IdOutList, IdStatus, IdRescan, IdStep};
    QWidget* w = window.control(IdExecute);
    for (std::size_t i = 1; i < std::size(order); ++i) {
        do w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || !w->property("controlId").isValid());
        EXPECT_EQ(w->property("controlId").toInt(), order[i]) << "tab stop " << i;
    }

    // Every control has a name for assistive technology; the labels name their lists.
    for (const int id : {IdExecute, IdExit, IdInList, IdOutList, IdProgress, IdStatus, IdRescan,
                         IdStep, IdPicture})
        EXPECT_FALSE(window.control(id)->accessibleName().isEmpty()) << id;
    // Idle, the progress reads 0, not Qt's -1.
    EXPECT_EQ(qobject_cast<QProgressBar*>(window.control(IdProgress))->value(), 0);
    EXPECT_EQ(window.control(IdInList)->accessibleName(), QStringLiteral("MIDI IN"));
    EXPECT_EQ(window.control(IdStatus)->accessibleName(), QStringLiteral("Status"));
    std::map<QString, QWidget*> buddies;
    for (auto* label : window.findChildren<QLabel*>()) buddies[label->text()] = label->buddy();
    EXPECT_EQ(buddies[QStringLiteral("MIDI IN")], window.control(IdInList));
    EXPECT_EQ(buddies[QStringLiteral("MIDI OUT")], window.control(IdOutList));
    // Read-only fields drawn as such and told as such: read only, never
    // editable, their text readable through the text interface.
    EXPECT_EQ(window.control(IdStatus)->palette().color(QPalette::Base),
              window.palette().color(QPalette::Window));
    for (const int id : {IdStatus, IdStep}) {
        SCOPED_TRACE(id);
        auto* field = qobject_cast<QLineEdit*>(window.control(id));
        field->setText(QStringLiteral("8/8"));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        ASSERT_TRUE(accessible);
        EXPECT_TRUE(accessible->state().readOnly);
        EXPECT_FALSE(accessible->state().editable);
        EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("8/8"));
        ASSERT_TRUE(accessible->textInterface());
        EXPECT_EQ(accessible->textInterface()->characterCount(), 3);
        EXPECT_EQ(accessible->textInterface()->text(2, 3), QStringLiteral("8"));
        accessible->textInterface()->setSelection(0, 0, 1);
        EXPECT_EQ(field->selectedText(), QStringLiteral("8"));
    }
    // No minimise or maximise box.
    EXPECT_FALSE(window.windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    // Template 103 is 239 by 161 units, the Execute button 50 by 16.
    EXPECT_GT(window.width(), window.height());
    EXPECT_NEAR(double(execute->width()) / window.width(), 50.0 / 239, 0.02);
}

TEST_F(QtView, AboutItemOpensTheBoxWithTheBareTitle) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 3);
    QString title, caption;
    int step = 0;
    // Two timers: Qt does not re-enter a timer from the nested loop of the box it opened.
    whenReady([&] {
        if (!window.isVisible()) return false;
        step = 1;
        if (window.aboutAction()) window.aboutAction()->trigger();  // returns once closed
        step = 2;
        window.reject();
        return true;
    });
    whenReady([&] {
        auto* box = window.findChild<AboutBox*>();
        if (!box || !box->isVisible()) return false;
        caption = box->windowTitle();
        title = box->findChild<QLineEdit*>(QStringLiteral("ctl1003"))->text();
        // Every part of the box has a name for assistive technology; the
        // title field is read only to it as well.
        auto* titleField = box->findChild<QLineEdit*>(QStringLiteral("ctl1003"));
        EXPECT_FALSE(titleField->accessibleName().isEmpty());
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(titleField)->state().editable);
        EXPECT_FALSE(
            box->findChild<QLabel*>(QStringLiteral("aboutIcon"))->accessibleName().isEmpty());
        box->findChild<QPushButton*>(QStringLiteral("ctl1"))->click();
        return true;
    });
    dialog.doModal();
    EXPECT_EQ(step, 2);
    ASSERT_TRUE(window.aboutAction());
    EXPECT_EQ(window.aboutAction()->text(), QStringLiteral("About VEXA Q Series Updater(&A)..."));
    EXPECT_EQ(window.contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Vexa Q4m System 1.10 Updater (3)"));
    EXPECT_EQ(caption, QStringLiteral("About Q Series Updater"));
    EXPECT_EQ(title, QStringLiteral("Vexa Q4m System 1.10 Updater"));
}

// Under a Japanese locale the window, its About box and Qt's own buttons speak
// Japanese, as chosen at start-up from the environment.
TEST_F(QtView, AJapaneseLocaleGivesTheWindowAndAboutBoxJapaneseTexts) {
    const QByteArray saved = qgetenv("LC_ALL");
    qputenv("LC_ALL", "ja_JP.UTF-8");
    selectUserLanguage();
    {
        UpdaterWindow japanese;
        CQ2wUpdatorDlg dialog(japanese, midi, timer, 1);
        dialog.onInitDialog();
        const std::pair<int, const char*> buttons[] = {
            {IdExecute, "実行"}, {IdExit, "終了"}, {IdRescan, "デバイスを再検索"}};
        for (const auto& [id, text] : buttons)
            EXPECT_EQ(qobject_cast<QPushButton*>(japanese.control(id))->text(),
                      QString::fromUtf8(text));
        QStringList labels;
        for (auto* label : japanese.findChildren<QLabel*>())
            if (!label->text().isEmpty()) labels << label->text();
        labels.sort();
        EXPECT_EQ(labels, QStringList({QStringLiteral("MIDI IN"), QStringLiteral("MIDI OUT")}));
        EXPECT_EQ(japanese.control(IdStatus)->accessibleName(), QString::fromUtf8("状態"));
        ASSERT_TRUE(japanese.aboutAction());
        EXPECT_EQ(japanese.aboutAction()->text(),
                  QString::fromUtf8("VEXA Q Series Updater のバージョン情報(&A)..."));

        AboutBox about(&japanese);
        EXPECT_EQ(about.windowTitle(), QString::fromUtf8("Q Series Updater のバージョン情報"));
        EXPECT_TRUE(about.findChild<QLabel*>(QStringLiteral("aboutNotice"))
                        ->text()
                        .contains(QString::fromUtf8("無断複製")));
    }
    if (saved.isNull())
        qunsetenv("LC_ALL");
    else
        qputenv("LC_ALL", saved);
    engine::setLanguage(engine::Language::English);  // the tests' default
    UpdaterWindow english;
    EXPECT_EQ(qobject_cast<QPushButton*>(english.control(IdExecute))->text(), "Execute");
}

// A screen reader hears each port list by its label, in either language, with
// the port as its value, and Execute as the default button.
TEST_F(QtView, PortListsAreNamedByTheirLabelsWithThePortAsValue) {
    for (const auto language : {engine::Language::English, engine::Language::Japanese}) {
        engine::setLanguage(language);
        UpdaterWindow shown;
        CQ2wUpdatorDlg dialog(shown, midi, timer, 2);
        dialog.onInitDialog();
        const std::pair<int, engine::ControlText> lists[] = {
            {IdInList, engine::ControlText::MidiIn}, {IdOutList, engine::ControlText::MidiOut}};
        for (const auto& [id, label] : lists) {
            SCOPED_TRACE(id);
            auto* box = qobject_cast<QComboBox*>(shown.control(id));
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
            ASSERT_TRUE(accessible);
            EXPECT_EQ(accessible->role(), QAccessible::ComboBox);
            const std::string_view text = engine::controlText(label);
            EXPECT_EQ(accessible->text(QAccessible::Name),
                      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
            EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("VEXA Q Series (2)"));
            EXPECT_TRUE(accessible->state().expandable);
            ASSERT_EQ(accessible->childCount(), 1);
            EXPECT_EQ(accessible->child(0)->object(), static_cast<QObject*>(box->view()));
            EXPECT_EQ(accessible->indexOfChild(accessible->child(0)), 0);
        }
        EXPECT_TRUE(
            QAccessible::queryAccessibleInterface(shown.control(IdExecute))->state().defaultButton);
        EXPECT_FALSE(
            QAccessible::queryAccessibleInterface(shown.control(IdRescan))->state().defaultButton);
    }
    engine::setLanguage(engine::Language::English);
}

// The picture shows the program's icon as the largest square its area holds,
// from a source at least as large at twice the scale (a smaller one drawn
// enlarged is blurred).
TEST_F(QtView, ThePictureShowsTheIconSharpAtTwiceTheScale) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 1);
    dialog.onInitDialog();
    auto* picture = qobject_cast<QLabel*>(window.control(IdPicture));
    ASSERT_TRUE(picture);
    const QPixmap shown = picture->pixmap();
    ASSERT_FALSE(shown.isNull());
    const int side = std::min(picture->width(), picture->height());
    EXPECT_GT(side, 16);
    EXPECT_EQ(shown.deviceIndependentSize().toSize(), QSize(side, side));
    for (const qreal scale : {1.0, 2.0}) {
        const QPixmap drawn = programPicture(picture->size(), scale);
        EXPECT_EQ(drawn.devicePixelRatio(), scale);
        EXPECT_EQ(drawn.size(), QSize(side, side) * scale) << scale;
    }
}

// A status longer than its field is whole in the tooltip, and the field
// scrolls to its end and selects it all; the field keeps its size.
TEST_F(QtView, AStatusCutOffAtTheFieldsEdgeIsWholeInItsTooltip) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 1);
    dialog.onInitDialog();
    auto* status = qobject_cast<QLineEdit*>(window.control(IdStatus));
    const QRect before = status->geometry();
    const QString reason = QStringLiteral(
        "No MIDI system: no ALSA sequencer on this machine (/dev/snd/seq: No such file or "
        "directory); the ports of a USB-MIDI device cannot be listed");
    window.setControlText(IdStatus, reason.toStdString());
    EXPECT_EQ(status->toolTip(), reason);
    EXPECT_EQ(status->geometry(), before);
    status->setFocus();
    QTest::keyClick(status, Qt::Key_End);
    EXPECT_EQ(status->cursorPosition(), reason.size());
    status->selectAll();
    EXPECT_EQ(status->selectedText(), reason);
    window.setControlText(IdStatus, "Ready.");
    EXPECT_TRUE(status->toolTip().isEmpty());
}

// Japanese texts get a font whose Latin letters are proportional (the face
// fontconfig picks for Japanese sets them all one width); English keeps the
// desktop's font.
TEST_F(QtView, JapaneseTextsGetAProportionalFontAndEnglishTheDesktops) {
    const QFont saved = QApplication::font();
    engine::setLanguage(engine::Language::English);
    useLanguageFont();
    EXPECT_EQ(QApplication::font(), saved);

    engine::setLanguage(engine::Language::Japanese);
    useLanguageFont();
    {
        UpdaterWindow japanese;
        const QFont font = japanese.font();
        EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(JapaneseUiFont));
        EXPECT_EQ(font.pointSizeF(), saved.pointSizeF());
        const QFontMetrics metrics(font);
        EXPECT_LT(metrics.horizontalAdvance(QStringLiteral("iiii")) * 2,
                  metrics.horizontalAdvance(QStringLiteral("WWWW")));
        // Its Japanese glyphs are its own, not another face's.
        EXPECT_TRUE(metrics.inFontUcs4(0x5B9F));  // 実
    }
    QApplication::setFont(saved);
    engine::setLanguage(engine::Language::English);
}

// The window takes the desktop's font at the desktop's size and, laid out in
// dialog units, grows with it.
TEST_F(QtView, TheWindowFollowsTheDesktopFontAndGrowsWithIt) {
    const QFont saved = QApplication::font();
    QFont small = saved;
    small.setPointSize(9);
    QApplication::setFont(small);
    const int smallWidth = UpdaterWindow().width();
    QFont large = saved;
    large.setPointSize(18);
    QApplication::setFont(large);
    {
        UpdaterWindow grown;
        EXPECT_EQ(grown.font().pointSize(), 18);
        EXPECT_GT(grown.width(), smallWidth * 3 / 2);
        EXPECT_GT(grown.control(IdExecute)->height(), grown.font().pointSize());
    }
    QApplication::setFont(saved);
}

// F1 opens the About box from the keyboard, also with the focus on the status
// line, whose own context menu the Menu key opens.
TEST_F(QtView, F1OpensTheAboutBoxWhereverTheFocusIs) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 1);
    bool opened = false;
    int tries = 0;
    whenReady([&] {
        if (!window.isVisible()) return false;
        // A window shortcut needs the window active and the focus where
        // wanted; on a loaded machine that takes a few turns of the loop.
        // Bounded, so that a lost activation fails the test instead of hanging it.
        QWidget* status = window.control(IdStatus);
        if ((!window.isActiveWindow() || !status->hasFocus()) && ++tries < 2000) {
            window.activateWindow();
            status->setFocus();
            return false;
        }
        QTest::keyClick(status, Qt::Key_F1);  // returns once closed
        window.reject();
        return true;
    });
    whenReady([&] {
        auto* box = window.findChild<AboutBox*>();
        if (!box || !box->isVisible()) return false;
        opened = true;
        box->findChild<QPushButton*>(QStringLiteral("ctl1"))->click();
        return true;
    });
    dialog.doModal();
    EXPECT_TRUE(opened);
}

TEST_F(QtView, ErrorBoxFromAnotherThreadReturnsOnlyOnceClosed) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 1);
    dialog.onInitDialog();
    window.show();
    std::atomic<bool> returned{false};
    bool returnedWhileOpen = false;
    QString text, caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    whenReady([&] {
        auto* box = window.findChild<QMessageBox*>();
        if (!box || !box->isVisible()) return false;
        returnedWhileOpen = returned;
        text = box->text();
        caption = box->windowTitle();
        icon = box->icon();
        buttons = box->standardButtons();
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    std::thread worker([&] {
        dialog.showError(engine::StringId::TransferError);
        returned = true;
    });
    QDeadlineTimer deadline(30000);
    while (!returned && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(returnedWhileOpen);
    EXPECT_EQ(text, QStringLiteral("Transfer error occurred."));
    EXPECT_EQ(caption, QStringLiteral("Error"));
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// The impatient double press: Enter starts the run, and a second Enter or a
// Space must reach the logic ("In Progress."), never the Exit button that
// sits next in the tab order.
TEST_F(QtView, EnterThenEnterAndSpaceDuringARunSayInProgressAndKeepTheWindowOpen) {
    // The device never answers: the run waits for its identity reply.
    CQ2wUpdatorDlg dialog(window, midi, timer, 2);
    QStringList boxes;
    whenReady([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isVisible()) {
            boxes << box->text();
            box->button(QMessageBox::Ok)->click();
        }
        return boxes.size() == 2;
    });
    bool openAfterKeys = false;
    int step = 0;
    whenReady([&] {
        if (!window.isVisible()) return false;
        auto press = [&](int key) {
            QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
            QTest::keyClick(target, Qt::Key(key));  // returns once a box it raised is closed
        };
        if (step == 0) {
            press(Qt::Key_Return);
            step = dialog.busy() ? 1 : -1;
            return step < 0;
        }
        press(Qt::Key_Return);
        press(Qt::Key_Space);
        openAfterKeys = window.isVisible() && dialog.busy() == 1;
        window.reject();  // before the begin request: closes without a question
        return true;
    });
    dialog.doModal();
    EXPECT_EQ(step, 1);
    EXPECT_TRUE(openAfterKeys);
    EXPECT_EQ(boxes, QStringList({QStringLiteral("In Progress."), QStringLiteral("In Progress.")}));
}

// Closing while the device is being rewritten asks first. The question's
// default is No, so a stray Enter into it keeps the run; Yes closes at once.
TEST_F(QtView, ClosingDuringTheRewriteAsksAndAStrayEnterKeepsTheRun) {
    // Held at the first erase: past the begin request.
    test::GatedDevice device(midi, [](std::span<const std::uint8_t> m) {
        return test::makerCommand(m) == 0x0A ? test::GatedDevice::Action::Swallow
                                             : test::GatedDevice::Action::Pass;
    });
    CQ2wUpdatorDlg dialog(window, midi, timer, 1, test::quickTimings());
    QStringList answers;
    bool defaultIsNo = false;
    bool runningAfterNo = false;
    whenReady([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return false;
        defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
        if (answers.isEmpty()) {
            answers << QStringLiteral("Enter");
            QTest::keyClick(box, Qt::Key_Return);
        } else {
            answers << QStringLiteral("Yes");
            box->button(QMessageBox::Yes)->click();
        }
        return answers.size() == 2;
    });
    int step = 0;
    whenReady([&] {
        if (!window.isVisible()) return false;
        if (step == 0) {
            window.control(IdExecute)->setFocus();
            QTest::keyClick(window.focusWidget(), Qt::Key_Return);
            step = 1;
            return false;
        }
        if (device.held() < 1) return false;
        QTest::keyClick(window.focusWidget(), Qt::Key_Escape);  // asked; Enter says No
        runningAfterNo =
            window.isVisible() && dialog.busy() == 1 && dialog.session().workerRunning();
        window.control(IdExit)->setFocus();
        QTest::keyClick(window.focusWidget(), Qt::Key_Space);  // Exit: asked; Yes
        return true;
    });
    dialog.doModal();
    EXPECT_TRUE(defaultIsNo);
    EXPECT_TRUE(runningAfterNo);
    EXPECT_EQ(answers, QStringList({QStringLiteral("Enter"), QStringLiteral("Yes")}));
    EXPECT_FALSE(window.isVisible());
}

// A port plugged in while the window is idle shows up without Rescan Device,
// and the user's choice stays.
TEST_F(QtView, APortAddedWhileIdleAppearsInTheListsKeepingTheChoice) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 2);
    dialog.onInitDialog();
    auto* outList = qobject_cast<QComboBox*>(window.control(IdOutList));
    outList->setCurrentIndex(0);  // the user picks the first port
    std::thread([&] { midi.addOutputDevice("Soft Synth"); }).join();
    QDeadlineTimer deadline(30000);
    while (outList->count() < 3 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(outList->count(), 3);
    EXPECT_EQ(outList->itemText(2), QStringLiteral("Soft Synth"));
    EXPECT_EQ(outList->currentIndex(), 0);
    dialog.onDestroy();
}

TEST_F(QtView, EscapeEndsTheRunAndLaterViewCallsAreDropped) {
    CQ2wUpdatorDlg dialog(window, midi, timer, 1);
    whenReady([&] {
        if (!window.isVisible()) return false;
        QTest::keyClick(&window, Qt::Key_Escape);
        return true;
    });
    dialog.doModal();
    EXPECT_FALSE(window.isVisible());
    // The window is gone: a worker's call returns at once, without the UI thread.
    std::thread late([&] { dialog.setStatusText("late"); });
    late.join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(qobject_cast<QLineEdit*>(window.control(IdStatus))->text().isEmpty());
}

}  // namespace
}  // namespace q4m::app::qt
