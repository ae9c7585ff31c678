// The MIDI service on Windows: WinMM, through a table of its calls
// (winmm_driver) that tests can replace. Each open device in winmm_input /
// winmm_output, results in winmm_errors, the multimedia timer in
// winmm_timer. WinMM gives no notice of ports coming and going (that takes a
// window of our own), so watchPorts keeps the default: the user rescans.
#pragma once

#include <memory>

#include "midi/midi_service.h"

namespace q4m::midi {

namespace winmm {
struct Driver;
}

class WinMmMidiService : public MidiService {
  public:
    WinMmMidiService();
    explicit WinMmMidiService(const winmm::Driver& driver);

    // Names in the system's multibyte code page, as midiInGetDevCapsA gives them.
    std::vector<PortInfo> listPorts(PortDirection direction) override;
    MidiResult openInput(int index, InputSink& sink, std::unique_ptr<MidiInput>& opened) override;
    MidiResult openOutput(int index, std::unique_ptr<MidiOutput>& opened) override;

  private:
    const winmm::Driver& driver_;
};

}  // namespace q4m::midi
