// Start-up's toolkit side in Qt: the application's message box and the main
// window run modally over the given MIDI and timer services.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/updater_app.h"
#include "engine/strings.h"
#include "engine/timings.h"
#include "midi/midi_service.h"
#include "midi/platform.h"

namespace q4m::app::qt {

// Called with the instance number once it is known, before the window is
// built (the demo attaches its simulated device under the port name that
// instance looks for).
using InstanceHook = std::function<void(int instanceNumber)>;

class QtAppPlatform : public AppPlatform {
  public:
    // deviceLockDirectory: where the window's runs lock their device; none
    // (the demo's own simulated device) takes no such lock.
    QtAppPlatform(midi::MidiService& midi, midi::TimerService& timer,
                  const engine::Timings& timings = engine::DefaultTimings,
                  InstanceHook onInstance = {}, std::string midiProblem = {},
                  std::optional<std::string> deviceLockDirectory = std::nullopt);
    void appMessageBox(std::string_view text) override;
    void runMainDialog(int instanceNumber) override;

  private:
    midi::MidiService& midi_;
    midi::TimerService& timer_;
    const engine::Timings timings_;
    InstanceHook onInstance_;
    std::string midiProblem_;
    std::optional<std::string> deviceLockDirectory_;
};

// Everything main() does once the services exist: the instance guard, then
// the window. A QApplication must exist. Returns the exit status.
struct UpdaterOptions {
    std::string lockTitle = std::string(engine::ProgramTitle);  // names the instance locks
    InstanceHook onInstance;
    std::string midiProblem;  // why there is no MIDI system, when there is none
    // Each run locks its device against other programs (the product; the
    // demo's simulated device is its own).
    bool lockDevices = false;
};
int runUpdater(midi::MidiService& midi, midi::TimerService& timer, UpdaterOptions options = {});

}  // namespace q4m::app::qt
