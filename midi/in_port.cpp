#include "midi/in_port.h"

#include <algorithm>
#include <new>
#include <string>

#include "midi/device_name.h"
#include "midi/sysex.h"

namespace q4m::midi {

MidiInPort::MidiInPort(MidiService& service)
    : service_(service), inbox_(std::make_unique<Inbox>(service)) {}

MidiInPort::~MidiInPort() {
    stop();
    if (handle_ && !closeDevice()) {
        // The platform still holds the receive buffers and may write into
        // them, and may still call back: leaking them is the only safe choice left.
        (void)headers_.release();
        (void)receiveBuffer_.release();
        (void)inbox_.release();
    }
    // The queue's entries go with the deque.
}

int MidiInPort::deviceCount() {
    return service_.inDeviceCount();
}

void MidiInPort::deviceName(int index, char* name) {
    std::string text;
    if (service_.inDeviceName(index, text) != MmOk) text.clear();
    copyDeviceName(text, name, MaxNameLength);
}

int MidiInPort::start() {
    if (started_) return 1;  // keeps the open device, whatever deviceIndex_ says now
    // A device that an earlier stop could not close still holds our buffers.
    if (handle_ && !closeDevice()) return 0;
    releaseBuffers();

    headers_.reset(new (std::nothrow) MidiHeader[ReceiveBufferCount]());
    receiveBuffer_.reset(new (std::nothrow)
                             std::uint8_t[std::size_t{ReceiveBufferSize} * ReceiveBufferCount]());
    if (!headers_ || !receiveBuffer_) {
        releaseBuffers();
        keepError(MmNoMemory);
        return 0;
    }
    for (int i = 0; i < ReceiveBufferCount; ++i) {
        headers_[i].data = receiveBuffer_.get() + std::size_t{ReceiveBufferSize} * i;
        headers_[i].bufferLength = ReceiveBufferSize;
    }
    // No device is open, so no callback runs: a message cut by the last stop
    // is forgotten here.
    inbox_->partial.clear();
    inbox_->discarding = false;
    {
        std::lock_guard lock(inbox_->lendMutex);
        inbox_->closing = false;
    }

    MidiHandle handle = nullptr;
    MmResult result = service_.inOpen(&handle, deviceIndex_, &MidiInPort::onMidiInput,
                                      reinterpret_cast<std::uintptr_t>(inbox_.get()));
    if (result == MmOk) {
        handle_ = handle;
        result = service_.inReset(handle_);
        for (int i = 0; i < ReceiveBufferCount && result == MmOk; ++i) {
            result = service_.inPrepareHeader(handle_, &headers_[i]);
            if (result == MmOk) result = service_.inAddBuffer(handle_, &headers_[i]);
        }
        if (result == MmOk) result = service_.inStart(handle_);
    }
    if (result == MmOk) {
        started_ = true;
        lastError_.clear();
        return 1;
    }
    keepError(result);
    // A failed start gives back what it took, unless the platform keeps the buffers.
    if (!handle_ || closeDevice()) releaseBuffers();
    return 0;
}

void MidiInPort::stop() {
    if (!started_ && !handle_) return;
    started_ = false;
    // After a refused unprepare or close the buffers stay ours to keep until a
    // later stop, start or the destructor gets the device closed.
    if (handle_ && !closeDevice()) return;
    releaseBuffers();
}

// Stop, reset (which hands every buffer back), unprepare each, close: each
// step only after the one before it succeeded. True when the device is
// closed, after which the platform holds nothing of ours and no callback runs.
bool MidiInPort::closeDevice() {
    {
        std::lock_guard lock(inbox_->lendMutex);
        inbox_->closing = true;
    }
    MmResult result = service_.inStop(handle_);
    if (result == MmOk) result = service_.inReset(handle_);
    for (int i = 0; headers_ && i < ReceiveBufferCount && result == MmOk; ++i)
        if (headers_[i].flags.load() & MhdrPrepared)
            result = service_.inUnprepareHeader(handle_, &headers_[i]);
    if (result == MmOk) result = service_.inClose(handle_);
    if (result != MmOk) {
        keepError(result);
        return false;
    }
    handle_ = nullptr;
    return true;
}

void MidiInPort::releaseBuffers() {
    headers_.reset();
    receiveBuffer_.reset();
}

std::span<const std::uint8_t> MidiInPort::frontMessage() {
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->queue.empty()) return {};
    return inbox_->queue.front();
}

void MidiInPort::popMessage() {
    std::vector<std::uint8_t> oldest;  // freed after the lock is let go
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->queue.empty()) return;
    oldest.swap(inbox_->queue.front());
    inbox_->queue.pop_front();
}

void MidiInPort::onMidiInput(MidiHandle handle, std::uint32_t message, std::uintptr_t instance,
                             std::uintptr_t param1, std::uintptr_t /*param2*/) {
    if (message != MimLongData && message != MimLongError) return;
    auto* inbox = reinterpret_cast<Inbox*>(instance);
    if (!inbox) return;
    auto* header = reinterpret_cast<MidiHeader*>(param1);
    if (!(header->flags.load(std::memory_order_acquire) & MhdrDone)) return;
    // A reset hands the buffers back empty: nothing to keep, and they must not
    // be lent again.
    const bool broken = message == MimLongError;
    if (!broken && header->bytesRecorded == 0) return;
    const std::uint32_t count = broken ? 0 : std::min(header->bytesRecorded, header->bufferLength);
    std::vector<std::uint8_t> piece(header->data, header->data + count);
    // Lent again before anything else, so that the device's next bytes find
    // a buffer even while this message is still being handed on.
    {
        std::lock_guard lock(inbox->lendMutex);
        if (!inbox->closing) {
            inbox->service.inPrepareHeader(handle, header);
            inbox->service.inAddBuffer(handle, header);
        }
    }
    if (broken)
        inbox->breakOff();
    else
        inbox->join(piece);
}

// The driver gave up on the message in progress: it is dropped, and its
// remaining bytes, should more come, are skipped up to the next 0xF0.
void MidiInPort::Inbox::breakOff() {
    drop();
    partial.clear();
    discarding = true;
}

// Only whole messages are queued: pieces are gathered from 0xF0 to 0xF7, and
// anything cut or too long is counted and left out.
void MidiInPort::Inbox::join(std::span<const std::uint8_t> piece) {
    constexpr std::uint8_t Start = SysexStart, End = SysexEnd;
    while (!piece.empty()) {
        if (piece.front() == Start) {
            if (!partial.empty()) drop();  // its end never came
            partial.clear();
            discarding = false;
        } else if (partial.empty()) {
            // Bytes of a message whose start was lost (or dropped): skip them.
            if (!discarding) drop();
            discarding = true;
            const auto next = std::find(piece.begin(), piece.end(), Start);
            piece = piece.subspan(static_cast<std::size_t>(next - piece.begin()));
            continue;
        }
        // This message's bytes: up to its 0xF7, a new 0xF0, or the end of the piece.
        const auto from = piece.begin() + (piece.front() == Start ? 1 : 0);
        const auto stop =
            std::find_if(from, piece.end(), [](std::uint8_t b) { return b == Start || b == End; });
        const bool ended = stop != piece.end() && *stop == End;
        const auto length = static_cast<std::size_t>(stop - piece.begin()) + (ended ? 1 : 0);
        if (partial.size() + length > MaxMessageSize) {
            drop();
            partial.clear();
            discarding = !ended;
        } else {
            partial.insert(partial.end(), piece.begin(), piece.begin() + length);
            if (ended) {
                // The entry is complete before it becomes visible; the lock covers only the push.
                std::vector<std::uint8_t> entry;
                entry.swap(partial);
                std::lock_guard lock(mutex);
                queue.push_back(std::move(entry));
            }
        }
        piece = piece.subspan(length);
    }
}

}  // namespace q4m::midi
