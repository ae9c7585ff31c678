// One open ALSA input device: a thread of its own reads the device (a raw
// MIDI device, or a sequencer port through a port of ours), joins the SysEx
// messages and calls the sink.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_poll.h"
#include "midi/midi_service.h"
#include "midi/sysex_joiner.h"

namespace q4m::midi::alsa {

class AlsaInput final : public MidiInput {
  public:
    // On success the reader thread runs and opened holds the device.
    static MidiResult open(const Endpoint& endpoint, InputSink& sink,
                           std::unique_ptr<MidiInput>& opened);
    ~AlsaInput() override;
    AlsaInput(const AlsaInput&) = delete;
    AlsaInput& operator=(const AlsaInput&) = delete;

    // Ends the reader thread; refused from inside the sink.
    MidiResult close() override;

  private:
    AlsaInput(const Endpoint& endpoint, InputSink& sink) : endpoint_(endpoint), sink_(sink) {}
    MidiResult openRaw();
    MidiResult openSequencer();
    void run();
    bool readRaw(std::vector<std::uint8_t>& scratch);
    bool readSequencer();

    const Endpoint endpoint_;
    InputSink& sink_;
    RawMidi raw_;
    Sequencer seq_;
    Waker waker_;
    SysexJoiner joiner_;  // the reader's
    std::atomic<bool> closing_{false};
    std::thread reader_;
};

}  // namespace q4m::midi::alsa
