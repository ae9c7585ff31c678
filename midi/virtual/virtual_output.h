// One open output device of the virtual service: a thread of its own takes
// the queued messages one at a time, in the order accepted, lets each take
// its time on the modelled wire and hands the peer a copy, so that a reset
// may give the header back while the peer still reads. Every call is made
// with the wire's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <thread>

#include "midi/buffer_lending.h"
#include "midi/platform.h"
#include "midi/virtual/virtual_wire.h"

namespace q4m::midi {

// What is at the other end of an output device; read under the wire's lock
// at each message, so it may change while the device is open.
struct VirtualPeer {
    std::function<void(std::span<const std::uint8_t>)> receiver;
    // Messages are taken, then fail on the wire (MhdrError), as when a device
    // is unplugged mid-send.
    bool failWrites = false;
};

class VirtualOutput {
  public:
    VirtualOutput(VirtualWire& wire, const VirtualPeer& peer);
    ~VirtualOutput();
    VirtualOutput(const VirtualOutput&) = delete;
    VirtualOutput& operator=(const VirtualOutput&) = delete;

    MmResult send(MidiHeader* header) { return lending_.add(header); }
    // Every queued message back at once: the peer has its own copy of one in progress.
    MmResult reset();
    // Ends the device's thread; refused while messages are queued (the host
    // must wait or reset first) and from the peer's receiver.
    MmResult close(std::unique_lock<std::mutex>& lock);

  private:
    void run();

    VirtualWire& wire_;
    const VirtualPeer& peer_;
    OutputLending lending_;
    std::thread worker_;
};

}  // namespace q4m::midi
