// One MIDI input device whose received SysEx messages are kept whole, in
// arrival order, in the InboundQueue until the reply dispatcher takes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "midi/midi_service.h"

namespace q4m::midi {

class MidiInPort {
  public:
    static constexpr int NameCapacity = 40;
    static constexpr int MaxNameLength = PortNameLimit;

    explicit MidiInPort(MidiService& service);
    ~MidiInPort();
    MidiInPort(const MidiInPort&) = delete;
    MidiInPort& operator=(const MidiInPort&) = delete;

    int deviceCount();
    void deviceName(int index, char* name);  // as MidiOutPort::deviceName

    void setDeviceIndex(int index) { deviceIndex_ = index; }
    int deviceIndex() const { return deviceIndex_; }
    bool isStarted() const { return started_; }

    MidiResult start();  // input runs on deviceIndex afterwards unless it fails
    void stop();
    // The platform's text for the last failed step of start or stop (why the
    // device could not be opened or closed); empty after a start that worked.
    // On the owner's thread, as start and stop.
    const std::string& lastError() const { return lastError_; }

    // The oldest entry's bytes (with their count), empty when none; valid until popMessage.
    std::span<const std::uint8_t> frontMessage();
    void popMessage();

    // Messages received but not queued: cut (a new 0xF0 before the 0xF7,
    // bytes whose start was lost, or broken off by the driver) or too long.
    // Never reset.
    std::uint64_t droppedMessages() const { return inbox_->drops.load(); }

  private:
    bool closeInput();  // true when the input is closed and calls the inbox no more

    // Where the input delivers. It lives apart from the port so that, should
    // the platform refuse to close the input, it can be left behind with it
    // rather than leave the platform a sink that points at freed memory.
    //
    // Sharing: one producer (the service's input thread, in received) and
    // one consumer (the dispatcher). mutex is held only for the O(1)
    // push_back and pop_front; an entry's bytes are complete before it is
    // pushed. deque keeps element addresses stable across push_back, so the
    // front entry's bytes stay valid while the producer appends.
    struct Inbox final : InputSink {
        void received(std::span<const std::uint8_t> message) override;
        void dropped(DropReason) override { drops.fetch_add(1, std::memory_order_relaxed); }

        std::mutex mutex;
        std::deque<std::vector<std::uint8_t>> queue;
        std::atomic<std::uint64_t> drops{0};
    };

    MidiService& service_;
    std::unique_ptr<Inbox> inbox_;
    std::unique_ptr<MidiInput> input_;
    std::vector<PortInfo> ports_;  // the last list, for names
    int deviceIndex_ = 0;
    bool started_ = false;
    std::string lastError_;
};

}  // namespace q4m::midi
