#include "midi/virtual/virtual_output.h"

#include <vector>

namespace q4m::midi {

namespace {
constexpr std::size_t MaxLongMessage = 65536;  // as WinMM: longer messages are refused
}  // namespace

VirtualOutput::VirtualOutput(VirtualWire& wire, const VirtualPeer& peer, bool& open)
    : wire_(wire), peer_(peer), open_(open) {
    open_ = true;
}

VirtualOutput::~VirtualOutput() {
    std::lock_guard lock(wire_.mutex);
    open_ = false;
}

MidiResult VirtualOutput::send(std::span<const std::uint8_t> message,
                               std::chrono::milliseconds limit) {
    std::unique_lock lock(wire_.mutex);
    if (cancelled_) return MidiResult::Cut;
    if (peer_.refuseSend) return MidiResult::Refused;
    if (message.empty() || message.size() > MaxLongMessage) return MidiResult::TooLong;
    const auto now = VirtualWire::Clock::now();
    const auto due = now + wire_.time(message.size());
    const auto deadline = now + limit;
    // A message cut off never reaches the peer: a device that stops
    // mid-message delivers nothing whole.
    if (changed_.wait_until(lock, std::min(due, deadline), [&] { return cancelled_; }))
        return MidiResult::Cut;
    if (due > deadline) return MidiResult::TimedOut;
    if (peer_.failWrites) return MidiResult::Gone;
    auto receiver = peer_.receiver;
    lock.unlock();
    // Called without the lock, so that the peer may call the service again.
    if (receiver) receiver(message);
    return MidiResult::Ok;
}

void VirtualOutput::cancel() {
    std::lock_guard lock(wire_.mutex);
    cancelled_ = true;
    changed_.notify_all();
}

}  // namespace q4m::midi
