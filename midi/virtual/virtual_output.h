// One open output device of the virtual service: a send takes its time on
// the modelled wire, on the caller's thread, then hands the peer the message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <span>

#include "midi/midi_service.h"
#include "midi/virtual/virtual_wire.h"

namespace q4m::midi {

// What is at the other end of an output device; read under the wire's lock
// at each message, so it may change while the device is open.
struct VirtualPeer {
    std::function<void(std::span<const std::uint8_t>)> receiver;
    bool refuseSend = false;
    // Messages take their wire time, then fail (Gone), as when a device is
    // unplugged mid-send.
    bool failWrites = false;
};

class VirtualOutput final : public MidiOutput {
  public:
    // open is the device's flag, set while this output exists.
    VirtualOutput(VirtualWire& wire, const VirtualPeer& peer, bool& open);
    ~VirtualOutput() override;
    VirtualOutput(const VirtualOutput&) = delete;
    VirtualOutput& operator=(const VirtualOutput&) = delete;

    MidiResult send(std::span<const std::uint8_t> message,
                    std::chrono::milliseconds limit) override;
    void cancel() override;

  private:
    VirtualWire& wire_;
    const VirtualPeer& peer_;
    bool& open_;
    std::condition_variable changed_;  // a cancel; under the wire's lock
    bool cancelled_ = false;
};

}  // namespace q4m::midi
