// Start-up's toolkit side in Qt: the application's message box and the main
// window run modally over the given MIDI and timer services.
#pragma once

#include <functional>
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
    // simulatedDevice: the device is the process's own simulator (the demo):
    // its runs lock no device and are recorded as simulated.
    QtAppPlatform(midi::MidiService& midi, midi::TimerService& timer,
                  const engine::Timings& timings = engine::DefaultTimings,
                  InstanceHook onInstance = {}, std::string midiProblem = {},
                  bool simulatedDevice = false);
    void appMessageBox(std::string_view text) override;
    void runMainDialog(int instanceNumber) override;

  private:
    midi::MidiService& midi_;
    midi::TimerService& timer_;
    const engine::Timings timings_;
    InstanceHook onInstance_;
    std::string midiProblem_;
    const bool simulatedDevice_;
};

// The window's font family when the texts are Japanese (Debian's
// fonts-ipafont-gothic); the desktop's own font otherwise.
inline constexpr const char* JapaneseUiFont = "IPAPGothic";
// Makes it the application's font when the chosen language is Japanese.
void useLanguageFont();

// Everything main() does once the services exist: the instance guard, then
// the window. A QApplication must exist. Returns the exit status.
struct UpdaterOptions {
    std::string lockTitle = std::string(engine::ProgramTitle);  // names the instance locks
    InstanceHook onInstance;
    std::string midiProblem;  // why there is no MIDI system, when there is none
    // The device is the process's own simulator (the demo): see QtAppPlatform.
    bool simulatedDevice = false;
};
int runUpdater(midi::MidiService& midi, midi::TimerService& timer, UpdaterOptions options = {});

}  // namespace q4m::app::qt
