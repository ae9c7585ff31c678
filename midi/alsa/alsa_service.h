// The MIDI service over ALSA (Linux): port lists and opening here, each open
// device in alsa_input / alsa_output (which also say which ALSA interface
// carries the bytes), hot-plug notices in alsa_port_watch, results in
// alsa_errors.
//
// Without an ALSA service (no /dev/snd) both lists are empty, opens fail and
// nothing is printed.
#pragma once

#include <memory>
#include <string>

#include "midi/alsa/alsa_errors.h"
#include "midi/midi_service.h"

namespace q4m::midi {

class AlsaMidiService : public MidiService {
  public:
    AlsaMidiService();
    ~AlsaMidiService() override;
    AlsaMidiService(const AlsaMidiService&) = delete;
    AlsaMidiService& operator=(const AlsaMidiService&) = delete;

    std::vector<PortInfo> listPorts(PortDirection direction) override;
    MidiResult openInput(int index, InputSink& sink, std::unique_ptr<MidiInput>& opened) override;
    MidiResult openOutput(int index, std::unique_ptr<MidiOutput>& opened) override;
    bool watchPorts(PortsChangedFn changed) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace q4m::midi
