// Start-up's toolkit side on Windows: the standard controls, the
// application's message box, and the main window run modally over the given
// MIDI and timer services.
#pragma once

#include <string>
#include <string_view>

#include "app/updater_app.h"
#include "engine/timings.h"
#include "midi/midi_service.h"
#include "midi/platform.h"

namespace q4m::app::win32 {

class Win32AppPlatform : public AppPlatform {
  public:
    // simulatedDevice: the device is the process's own simulator (the demo):
    // its runs lock no device and are recorded as simulated.
    Win32AppPlatform(midi::MidiService& midi, midi::TimerService& timer,
                     const engine::Timings& timings = engine::DefaultTimings,
                     bool simulatedDevice = false);
    // Caption: the executable's file name without its extension.
    void appMessageBox(std::string_view text) override;
    void runMainDialog(int instanceNumber) override;

  private:
    midi::MidiService& midi_;
    midi::TimerService& timer_;
    const engine::Timings timings_;
    const bool simulatedDevice_;
};

// Everything main() does once the services exist: the standard controls,
// the instance guard, then the window. Returns the exit status.
// simulatedDevice: as Win32AppPlatform's (the demo).
int runUpdater(midi::MidiService& midi, midi::TimerService& timer, bool simulatedDevice);

// The application name: the executable's file name without its extension.
std::string applicationName();

// "PROGRAM --version" answers with the version line and true, before any
// window; anything else gives false.
bool answerVersion(int argc, char** argv, std::string_view program);

}  // namespace q4m::app::win32
