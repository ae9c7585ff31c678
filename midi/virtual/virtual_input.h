// One open input device of the virtual service: bytes the peer sends arrive
// over the modelled wire and are joined into messages on the device's own
// thread, which calls the sink without the wire's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <span>
#include <thread>
#include <vector>

#include "midi/midi_service.h"
#include "midi/sysex_joiner.h"
#include "midi/virtual/virtual_wire.h"

namespace q4m::midi {

class VirtualInput final : public MidiInput {
  public:
    // slot is the device's: it points here while the input is open.
    VirtualInput(VirtualWire& wire, InputSink& sink, VirtualInput*& slot);
    ~VirtualInput() override;
    VirtualInput(const VirtualInput&) = delete;
    VirtualInput& operator=(const VirtualInput&) = delete;

    // Peer side, under the wire's lock: bytes that reach the device.
    void receive(std::span<const std::uint8_t> bytes);
    // Under the wire's lock: everything received so far has been delivered.
    bool settled() const { return pending_.empty() && !delivering_; }

    // Refused from inside the sink.
    MidiResult close() override;

  private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        VirtualWire::Clock::time_point arrival;  // when its last byte has come over the wire
    };
    void run();

    VirtualWire& wire_;
    InputSink& sink_;
    VirtualInput*& slot_;
    SysexJoiner joiner_;  // the device thread's
    // Under the wire's lock:
    std::condition_variable changed_;
    std::deque<Chunk> pending_;
    VirtualWire::Clock::time_point lastArrival_;
    bool delivering_ = false;
    bool closing_ = false;
    std::thread worker_;
};

}  // namespace q4m::midi
