// One open input device of the virtual service: bytes the peer sends arrive
// over the modelled wire and are copied, on the device's own thread, into
// the buffers the host lends, chunked as a platform would: a buffer goes
// back when a message ends (0xF7) or when it is full; a reset returns it
// with no bytes. Every call is made with the wire's lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "midi/buffer_lending.h"
#include "midi/platform.h"
#include "midi/virtual/virtual_wire.h"

namespace q4m::midi {

class VirtualInput {
  public:
    VirtualInput(VirtualWire& wire, MidiInCallback callback, std::uintptr_t instance);
    ~VirtualInput();  // a device the host never closed calls nobody back
    VirtualInput(const VirtualInput&) = delete;
    VirtualInput& operator=(const VirtualInput&) = delete;

    // Peer side: bytes that reach the device; lost unless it is started.
    void receive(std::span<const std::uint8_t> bytes);
    // Everything received so far sits in a buffer or was dropped, and no
    // callback runs. Bytes that wait for a lent buffer keep it waiting.
    bool settled() const;

    MmResult addBuffer(MidiHeader* header) { return lending_.add(header); }
    MmResult start();
    MmResult stop();
    MmResult reset(std::unique_lock<std::mutex>& lock);
    // Ends the device's thread; refused while buffers are lent (the host
    // must reset first) and from inside the callback.
    MmResult close(std::unique_lock<std::mutex>& lock);

  private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        VirtualWire::Clock::time_point arrival;  // when its last byte has come over the wire
    };

    bool onWorker() const { return std::this_thread::get_id() == worker_.get_id(); }
    void dropPending();
    void run();
    void fillFrontBuffer(std::unique_lock<std::mutex>& lock);

    VirtualWire& wire_;
    InputLending lending_;
    bool started_ = false;
    std::deque<Chunk> pending_;      // arrived (or arriving), not yet in a buffer
    std::size_t pendingOffset_ = 0;  // bytes of pending_.front() already copied
    VirtualWire::Clock::time_point lastArrival_;
    std::thread worker_;
};

}  // namespace q4m::midi
