// q4m-updater-demo: the same window over in-process virtual ports, with the
// device simulator answering as "VEXA Q Series", so a whole update can be
// watched without hardware.
#include <QApplication>
#include <optional>
#include <string>
#include <utility>

#include "app/qt/qt_app_platform.h"
#include "app/qt/window_start.h"
#include "engine/strings.h"
#include "midi/portable/portable_timer.h"
#include "midi/virtual/virtual_service.h"
#include "sim/device_simulator.h"

int main(int argc, char** argv) {
    static constexpr q4m::app::qt::WindowProgram program{
        "q4m-updater-demo",
        "The updater's window on a simulated device, to watch a whole update without hardware.",
        "q4m-updater-cli --simulate"};
    if (const auto status = q4m::app::qt::answerCommandLine(argc, argv, program)) return *status;
    std::optional<q4m::app::qt::MissingDisplayGuard> guard(std::in_place, program);
    QApplication application(argc, argv);
    guard.reset();
    q4m::midi::VirtualMidiService midi;
    // Other ports first, as on a real system, so the preselection has work to do.
    midi.addOutputDevice("Midi Through Port-0");
    midi.addInputDevice("Midi Through Port-0");
    midi.addOutputDevice("USB Audio Device (2)");
    midi.addInputDevice("USB Audio Device (2)");
    // About USB-MIDI full speed, so the progress can be followed.
    midi.setWireRate(48.0);
    q4m::midi::PortableTimerService timer;
    int status = 0;
    {
        q4m::sim::DeviceSimulator device;
        // Numbered apart from the product's copies, so that neither takes the
        // other's number (and with it the other's ports); each demo copy's
        // device carries the name its number looks for.
        q4m::app::qt::UpdaterOptions options;
        options.lockTitle = std::string(q4m::engine::ProgramTitle) + " Demo";
        options.simulatedDevice = true;
        options.onInstance = [&](int instance) {
            device.attach(midi,
                          q4m::engine::withInstanceSuffix(q4m::engine::DevicePortName, instance));
        };
        status = q4m::app::qt::runUpdater(midi, timer, std::move(options));
    }
    return status;
}
