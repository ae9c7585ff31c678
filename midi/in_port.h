// One MIDI input device whose received SysEx messages are kept whole, in
// arrival order, in the InboundQueue until the reply dispatcher takes them.
//
// A platform drops the bytes that arrive while no receive buffer is lent to
// it, and a device may answer the next request before the callback for the
// last reply has returned. So several buffers stay lent, and each is lent
// again as soon as its bytes are copied out, before the message is queued.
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

#include "midi/platform.h"

namespace q4m::midi {

class MidiInPort {
  public:
    static constexpr std::uint32_t ReceiveBufferSize = 8192;
    static constexpr int ReceiveBufferCount = 4;
    // Longer SysEx (joined from several buffers) is dropped and counted. Far
    // above what the device sends (a 4700-byte block, a read reply of at most
    // 18741 bytes) and above the 64 KiB one send may carry, so that any
    // message of the host's own, looped back, still arrives whole.
    static constexpr std::size_t MaxMessageSize = 131072;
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

    int start();  // 1 when input runs on deviceIndex, 0 on failure
    void stop();
    // The platform's text for the last failed step of start or stop (why the
    // device could not be opened or closed); empty after a start that worked.
    // On the owner's thread, as start and stop.
    const std::string& lastError() const { return lastError_; }

    // The oldest entry's bytes (with their count), empty when none; valid until popMessage.
    std::span<const std::uint8_t> frontMessage();
    void popMessage();

    // Messages received but not queued: cut (a new 0xF0 before the 0xF7,
    // bytes whose start was lost, or broken off by the driver) or longer than
    // MaxMessageSize. Never reset.
    std::uint64_t droppedMessages() const { return inbox_->dropped.load(); }

    static void onMidiInput(MidiHandle handle, std::uint32_t message, std::uintptr_t instance,
                            std::uintptr_t param1, std::uintptr_t param2);

  private:
    bool closeDevice();  // true when the device is closed and holds nothing of ours
    void releaseBuffers();
    void keepError(MmResult result) { lastError_ = service_.errorText(result); }

    // What the input callback reaches through its instance value: the queue,
    // and the service to lend buffers again. It lives apart from the port
    // so that, should the platform refuse to close the device, it can be left
    // behind with the buffers rather than leave the platform a callback that
    // points at freed memory.
    //
    // Sharing: one producer (the service's input thread, in onMidiInput) and
    // one consumer (the dispatcher). mutex is held only for the O(1)
    // push_back and pop_front; an entry's bytes are complete before it is
    // pushed. deque keeps element addresses stable across push_back, so the
    // front entry's bytes stay valid while the producer appends. partial and
    // discarding belong to the producer alone (start() touches them only
    // while no device is open).
    struct Inbox {
        explicit Inbox(MidiService& s) : service(s) {}
        void join(std::span<const std::uint8_t> piece);
        void breakOff();
        void drop() { dropped.fetch_add(1, std::memory_order_relaxed); }

        MidiService& service;
        std::mutex mutex;
        std::deque<std::vector<std::uint8_t>> queue;
        std::vector<std::uint8_t> partial;  // a message begun in an earlier buffer
        bool discarding = false;            // skipping to the next 0xF0 after a drop
        std::atomic<std::uint64_t> dropped{0};
        // Set by close under lendMutex before the reset, so that a callback
        // that runs meanwhile cannot lend a buffer again behind the reset's back.
        std::mutex lendMutex;
        bool closing = false;
    };

    MidiService& service_;
    std::unique_ptr<Inbox> inbox_;
    MidiHandle handle_ = nullptr;
    std::unique_ptr<MidiHeader[]> headers_;  // ReceiveBufferCount of them
    std::unique_ptr<std::uint8_t[]> receiveBuffer_;
    int deviceIndex_ = 0;
    bool started_ = false;
    std::string lastError_;
};

}  // namespace q4m::midi
