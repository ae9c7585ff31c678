// q4m-updater: the updater's window over the system's MIDI ports.
#include <QApplication>
#include <optional>
#include <utility>

#include "app/qt/qt_app_platform.h"
#include "app/qt/window_start.h"
#include "midi/portable/portable_timer.h"
#if defined(Q4M_HAVE_ALSA)
#include "midi/alsa/alsa_service.h"
#else
#include "midi/virtual/virtual_service.h"
#endif

int main(int argc, char** argv) {
    static constexpr q4m::app::qt::WindowProgram program{
        "q4m-updater", "Updates the firmware of a Vexa Q4m over its USB-MIDI ports, in a window.",
        "q4m-updater-cli"};
    if (const auto status = q4m::app::qt::answerCommandLine(argc, argv, program)) return *status;
    std::optional<q4m::app::qt::MissingDisplayGuard> guard(std::in_place, program);
    QApplication application(argc, argv);
    guard.reset();
    // The launcher this window belongs to (com.vexa.Q4mUpdater.desktop): Wayland
    // compositors and docks match the window to its entry and icon by it. On X11
    // they go by WM_CLASS, "q4m-updater", which the entry names as StartupWMClass.
    QGuiApplication::setDesktopFileName(QStringLiteral(Q4M_DESKTOP_FILE_NAME));
    q4m::app::qt::UpdaterOptions options;
#if defined(Q4M_HAVE_ALSA)
    q4m::midi::AlsaMidiService midi;
    options.midiProblem = q4m::midi::alsaUnavailableReason();
#else
    // Built without ALSA: a service with no ports, so the window still runs.
    q4m::midi::VirtualMidiService midi;
    options.midiProblem = "this build has no MIDI backend";
#endif
    q4m::midi::PortableTimerService timer;
    return q4m::app::qt::runUpdater(midi, timer, std::move(options));
}
