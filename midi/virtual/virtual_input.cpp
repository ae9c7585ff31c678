/*
 * The peer queues chunks in pending_ under the wire's mutex, each stamped with when it has fully
 * arrived; the worker sleeps on changed_ until the front chunk is due, then feeds it to the joiner
 * with the lock let go. close stops the worker and joins it.
 */
#include "midi/virtual/virtual_input.h"

#include <algorithm>

namespace q4m::midi {

VirtualInput::VirtualInput(VirtualWire& wire, InputSink& sink, VirtualInput*& slot)
    : wire_(wire), sink_(sink), slot_(slot) {
    slot_ = this;
    worker_ = std::thread([this] { run(); });
}

VirtualInput::~VirtualInput() {
    close();
}

void VirtualInput::receive(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || closing_) return;
    // Bytes queue behind those still on the wire; a chunk is delivered once
    // its last byte has arrived.
    const auto start = std::max(VirtualWire::Clock::now(), lastArrival_);
    // Starting from the previous arrival rather than now keeps chunks in order and back to back
    // while the wire is still busy.
    lastArrival_ = start + wire_.time(bytes.size());
    pending_.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), lastArrival_});
    changed_.notify_one();
}

MidiResult VirtualInput::close() {
    if (!worker_.joinable()) return MidiResult::Ok;
    if (std::this_thread::get_id() == worker_.get_id()) return MidiResult::Refused;
    {
        std::lock_guard lock(wire_.mutex);
        closing_ = true;
        pending_.clear();
        if (slot_ == this) slot_ = nullptr;  // the peer's bytes find nobody from now on
        changed_.notify_one();
        wire_.settled.notify_all();
    }
    worker_.join();
    return MidiResult::Ok;
}

void VirtualInput::run() {
    std::unique_lock lock(wire_.mutex);
    while (!closing_) {
        if (pending_.empty()) {
            // The loop checks closing_ and the queue again after every wake, spurious ones
            // included.
            changed_.wait(lock);
            continue;
        }
        if (VirtualWire::Clock::now() < pending_.front().arrival) {
            changed_.wait_until(lock, pending_.front().arrival);
            continue;
        }
        Chunk chunk = std::move(pending_.front());
        pending_.pop_front();
        // Keeps settled() false while the joiner runs unlocked, though pending_ may already be
        // empty.
        delivering_ = true;
        lock.unlock();
        joiner_.feed(chunk.bytes, sink_);
        lock.lock();
        delivering_ = false;
        if (pending_.empty()) wire_.settled.notify_all();
    }
}

}  // namespace q4m::midi
