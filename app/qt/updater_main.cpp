// q4m-updater: the updater's window over the system's MIDI ports.
#include <QApplication>

#include "app/qt/info_options.h"
#include "app/qt/qt_app_platform.h"
#include "midi/portable/portable_timer.h"
#if defined(Q4M_HAVE_ALSA)
#include "midi/alsa/alsa_midi.h"
#else
#include "midi/virtual/virtual_midi.h"
#endif

int main(int argc, char** argv) {
    if (const auto status = q4m::app::qt::answerInfoOption(
            argc, argv, "q4m-updater",
            "Updates the firmware of a Vexa Q4m over its USB-MIDI ports, in a window."))
        return *status;
    QApplication application(argc, argv);
#if defined(Q4M_HAVE_ALSA)
    q4m::midi::AlsaMidiService midi;
#else
    // Built without ALSA: a service with no ports, so the window still runs.
    q4m::midi::VirtualMidiService midi;
#endif
    q4m::midi::PortableTimerService timer;
    return q4m::app::qt::runUpdater(midi, timer);
}
