#include "app/qt/qt_app_platform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include "app/qt/updater_window.h"
#if defined(Q4M_HAVE_QTDBUS)
#include "app/qt/logind_inhibitor.h"
#endif
#include "app/run_history.h"
#include "app/ui_language.h"
#include "app/update_dialog.h"

namespace q4m::app::qt {

QtAppPlatform::QtAppPlatform(midi::MidiService& midi, midi::TimerService& timer,
                             const engine::Timings& timings, InstanceHook onInstance,
                             std::string midiProblem, bool simulatedDevice)
    : midi_(midi),
      timer_(timer),
      timings_(timings),
      onInstance_(std::move(onInstance)),
      midiProblem_(std::move(midiProblem)),
      simulatedDevice_(simulatedDevice) {}

void QtAppPlatform::appMessageBox(std::string_view text) {
    // Caption: the application name, which Qt takes from the executable's file name.
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok);
    box.exec();
}

void QtAppPlatform::runMainDialog(int instanceNumber) {
    if (onInstance_) onInstance_(instanceNumber);
    UpdaterWindow window(instanceNumber);
#if defined(Q4M_HAVE_QTDBUS)
    LogindInhibitor inhibitor;  // outlives the dialog, which releases it
#endif
    RunHistory history(historyFilePath(), {}, simulatedDevice_);  // outlives the dialog's runs
    CQ2wUpdatorDlg dialog(window, midi_, timer_, instanceNumber, timings_);
    history.attach(dialog.session());
    dialog.setMidiProblem(midiProblem_);
    // A simulated device is this process's own: no other program reaches it.
    if (!simulatedDevice_)
        dialog.lockDevices(defaultLockDirectory(),
                           QCoreApplication::applicationName().toStdString());
#if defined(Q4M_HAVE_QTDBUS)
    dialog.setSleepInhibitor(&inhibitor);
#endif
    dialog.doModal();
    // dialog goes first: it waits for a worker that is still ending.
}

void useLanguageFont() {
    if (engine::currentLanguage() != engine::Language::Japanese) return;
    // fontconfig's Japanese face here is IPAGothic, whose Latin letters are
    // all of one width, as on a typewriter; its proportional sibling in the
    // same package (fonts-ipafont-gothic) sets both scripts as the template's
    // Japanese UI font does. The desktop's size stays.
    QFont font = QApplication::font();
    font.setFamilies({QString::fromLatin1(JapaneseUiFont)});
    QApplication::setFont(font);
}

int runUpdater(midi::MidiService& midi, midi::TimerService& timer, UpdaterOptions options) {
    // Our texts come in the chosen language from the engine's table, the one
    // mechanism the window, the engine's status lines and the terminal tool
    // share (no .ts/.qm of our own to keep in step with it). Qt's own buttons
    // (the message boxes' Yes/No) need Qt's translation, where it is installed.
    selectUserLanguage();
    useLanguageFont();
    QTranslator qtTexts;
    if (engine::currentLanguage() == engine::Language::Japanese &&
        qtTexts.load(QStringLiteral("qtbase_ja"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);
    QtAppPlatform platform(midi, timer, engine::DefaultTimings, std::move(options.onInstance),
                           std::move(options.midiProblem), options.simulatedDevice);
    CQ2wUpdatorApp app(platform, defaultLockDirectory(), std::move(options.lockTitle));
    app.initInstance();
    return 0;
}

}  // namespace q4m::app::qt
