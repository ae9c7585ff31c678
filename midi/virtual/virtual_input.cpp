#include "midi/virtual/virtual_input.h"

#include <algorithm>

#include "midi/sysex.h"

namespace q4m::midi {

namespace {

constexpr std::uint8_t EndOfExclusive = SysexEnd;

}  // namespace

VirtualInput::VirtualInput(VirtualWire& wire, MidiInCallback callback, std::uintptr_t instance)
    : wire_(wire), lending_(wire.changed, this, callback, instance) {
    worker_ = std::thread([this] { run(); });
}

VirtualInput::~VirtualInput() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(wire_.mutex);
        lending_.close(false);
    }
    worker_.join();
}

void VirtualInput::receive(std::span<const std::uint8_t> bytes) {
    if (!started_ || bytes.empty()) return;  // nobody listens: the bytes are lost
    // Bytes queue behind those still on the wire; a chunk becomes available
    // once its last byte has arrived.
    const auto start = std::max(VirtualWire::Clock::now(), lastArrival_);
    lastArrival_ = start + wire_.time(bytes.size());
    pending_.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), lastArrival_});
    wire_.changed.notify_all();
}

bool VirtualInput::settled() const {
    return (pending_.empty() || !started_) && !lending_.inCallback() && !lending_.resetPending();
}

MmResult VirtualInput::start() {
    started_ = true;
    wire_.changed.notify_all();
    return MmOk;
}

// Stopping drops what has not reached a buffer yet and the start of a message
// left unfinished in the front buffer; lent buffers stay lent.
MmResult VirtualInput::stop() {
    dropPending();
    lending_.forgetPartial();
    wire_.changed.notify_all();
    return MmOk;
}

MmResult VirtualInput::reset(std::unique_lock<std::mutex>& lock) {
    dropPending();
    lending_.reset(lock, onWorker(), [this] { wire_.changed.notify_all(); });
    return MmOk;
}

MmResult VirtualInput::close(std::unique_lock<std::mutex>& lock) {
    if (lending_.holdsBuffers()) return MidiStillPlaying;
    if (onWorker()) return MmError;
    lending_.close(true);
    lock.unlock();
    worker_.join();
    lock.lock();
    return MmOk;
}

void VirtualInput::dropPending() {
    started_ = false;
    pending_.clear();
    pendingOffset_ = 0;
}

// Copies arrived bytes into the front lent buffer and returns it at the end
// of a message or when it is full.
void VirtualInput::run() {
    std::unique_lock lock(wire_.mutex);
    lending_.announceOpen(lock);
    while (!lending_.closing()) {
        if (lending_.resetPending()) {
            lending_.answerReset(lock);
        } else if (started_ && !pending_.empty() && lending_.front()) {
            const auto arrival = pending_.front().arrival;
            if (VirtualWire::Clock::now() < arrival)
                wire_.changed.wait_until(lock, arrival);
            else
                fillFrontBuffer(lock);
        } else {
            wire_.changed.wait(lock);
        }
    }
    lending_.announceClose(lock);
}

void VirtualInput::fillFrontBuffer(std::unique_lock<std::mutex>& lock) {
    MidiHeader* buffer = lending_.front();
    bool messageEnded = false;
    const auto now = VirtualWire::Clock::now();
    while (buffer->bytesRecorded < buffer->bufferLength && !pending_.empty() &&
           pending_.front().arrival <= now) {
        Chunk& chunk = pending_.front();
        const std::uint8_t byte = chunk.bytes[pendingOffset_++];
        if (pendingOffset_ == chunk.bytes.size()) {
            pending_.pop_front();
            pendingOffset_ = 0;
        }
        buffer->data[buffer->bytesRecorded++] = byte;
        if (byte == EndOfExclusive) {
            messageEnded = true;
            break;
        }
    }
    if (messageEnded || buffer->bytesRecorded == buffer->bufferLength) lending_.returnFront(lock);
    wire_.changed.notify_all();  // flushInput may be waiting for pending to drain
}

}  // namespace q4m::midi
