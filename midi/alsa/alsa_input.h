// One open ALSA input device: a thread of its own reads the device (a raw
// MIDI device, or a sequencer port through a port of ours) and fills the
// receive buffers the host lends; every callback runs on that thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_poll.h"
#include "midi/alsa/sysex_joiner.h"
#include "midi/buffer_lending.h"
#include "midi/platform.h"

namespace q4m::midi::alsa {

class AlsaInput {
  public:
    // On success the reader thread runs and opened holds the device.
    static MmResult open(const Endpoint& endpoint, MidiInCallback callback, std::uintptr_t instance,
                         std::unique_ptr<AlsaInput>& opened);
    ~AlsaInput();
    AlsaInput(const AlsaInput&) = delete;
    AlsaInput& operator=(const AlsaInput&) = delete;

    MmResult prepare(MidiHeader* header) { return prepareHeader(header); }
    MmResult unprepare(MidiHeader* header) { return unprepareHeader(header); }
    MmResult addBuffer(MidiHeader* header);
    MmResult start();
    MmResult stop();
    MmResult reset();
    // Ends the reader thread; refused while buffers are lent (the host must
    // reset first) and from inside the callback.
    MmResult close();

  private:
    AlsaInput(const Endpoint& endpoint, MidiInCallback callback, std::uintptr_t instance);
    MmResult openRaw();
    MmResult openSequencer();
    bool onReader() const { return std::this_thread::get_id() == reader_.get_id(); }
    void run();
    bool readRaw(std::vector<std::uint8_t>& scratch);
    bool readSequencer();
    void deliver(std::span<const std::uint8_t> piece);

    const Endpoint endpoint_;
    RawMidi raw_;
    Sequencer seq_;
    Waker waker_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    InputLending lending_;
    bool started_ = false;
    SysexJoiner joiner_;
    std::thread reader_;
};

}  // namespace q4m::midi::alsa
