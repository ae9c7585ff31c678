// One open ALSA input device: a thread of its own reads the device (a raw
// MIDI device, or a sequencer port through a port of ours), joins the SysEx
// messages and calls the sink.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_poll.h"
#include "midi/midi_service.h"
#include "midi/sysex_joiner.h"
#include "midi/wire_pace.h"

namespace q4m::midi::alsa {

class AlsaInput final : public MidiInput {
  public:
    // On success the reader thread runs and opened holds the device.
    //
    // paceBytesPerMs > 0 (a raw device only): a simulated device's slow link.
    // Each message is handed on only once a link of that rate would have
    // carried its last byte, counted from when its bytes arrived here.
    static MidiResult open(const Endpoint& endpoint, InputSink& sink,
                           std::unique_ptr<MidiInput>& opened, int paceBytesPerMs = 0);
    ~AlsaInput() override;
    AlsaInput(const AlsaInput&) = delete;
    AlsaInput& operator=(const AlsaInput&) = delete;

    // Ends the reader thread; refused from inside the sink.
    MidiResult close() override;

  private:
    using Clock = WirePace::Clock;
    struct Piece {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    AlsaInput(const Endpoint& endpoint, InputSink& sink, int paceBytesPerMs)
        : endpoint_(endpoint), sink_(sink), pace_(paceBytesPerMs) {}
    MidiResult openRaw();
    MidiResult openSequencer();
    void run();
    bool readRaw(std::vector<std::uint8_t>& scratch);
    bool readSequencer();
    void take(std::span<const std::uint8_t> bytes);
    void handOnDue();
    int msUntilDue() const;

    const Endpoint endpoint_;
    InputSink& sink_;
    RawMidi raw_;
    Sequencer seq_;
    Waker waker_;
    // The reader's:
    SysexJoiner joiner_;
    WirePace pace_;
    std::deque<Piece> arrived_;  // paced pieces not yet across the link
    std::atomic<bool> closing_{false};
    std::thread reader_;
};

}  // namespace q4m::midi::alsa
