#include "midi/virtual/virtual_output.h"

#include <vector>

namespace q4m::midi {

VirtualOutput::VirtualOutput(VirtualWire& wire, const VirtualPeer& peer)
    : wire_(wire), peer_(peer), lending_(wire.changed) {
    worker_ = std::thread([this] { run(); });
}

VirtualOutput::~VirtualOutput() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(wire_.mutex);
        lending_.close();
    }
    worker_.join();
}

MmResult VirtualOutput::reset() {
    for (MidiHeader* header : lending_.abandonAll()) giveBack(header);
    return MmOk;
}

MmResult VirtualOutput::close(std::unique_lock<std::mutex>& lock) {
    if (lending_.holdsMessages()) return MidiStillPlaying;
    if (std::this_thread::get_id() == worker_.get_id()) return MmError;
    lending_.close();
    lock.unlock();
    worker_.join();
    lock.lock();
    return MmOk;
}

void VirtualOutput::run() {
    std::unique_lock lock(wire_.mutex);
    while (MidiHeader* header = lending_.next(lock)) {
        const auto due = VirtualWire::Clock::now() + wire_.time(header->bufferLength);
        // An abandoned message never reaches the peer: the reset has given its
        // header back already, and a device that stops mid-message delivers
        // nothing whole.
        if (wire_.changed.wait_until(lock, due, [&] { return lending_.abandoned(); }) ||
            peer_.failWrites) {
            lending_.finish(header, false);
            continue;
        }
        std::vector<std::uint8_t> message(header->data, header->data + header->bufferLength);
        auto receiver = peer_.receiver;
        lock.unlock();
        if (receiver) receiver(message);
        lock.lock();
        lending_.finish(header, true);
    }
}

}  // namespace q4m::midi
