#include "midi/in_port.h"

#include "midi/device_name.h"

namespace q4m::midi {

MidiInPort::MidiInPort(MidiService& service)
    : service_(service), inbox_(std::make_unique<Inbox>()) {}

MidiInPort::~MidiInPort() {
    if (input_ && !closeInput()) {
        // The platform may still deliver into the inbox: it stays, with the input.
        (void)input_.release();
        (void)inbox_.release();
    }
    // The queue's entries go with the deque.
}

int MidiInPort::deviceCount() {
    ports_ = service_.listPorts(PortDirection::In);
    return static_cast<int>(ports_.size());
}

void MidiInPort::deviceName(int index, char* name) {
    if (ports_.empty()) ports_ = service_.listPorts(PortDirection::In);
    const bool known = index >= 0 && index < static_cast<int>(ports_.size());
    copyDeviceName(known ? ports_[static_cast<std::size_t>(index)].name : std::string(), name,
                   MaxNameLength);
}

MidiResult MidiInPort::start() {
    if (started_) return MidiResult::Ok;  // keeps the open device, whatever deviceIndex_ says now
    // An input that an earlier stop could not close must go first.
    if (input_ && !closeInput()) return {MidiResult::Refused, lastError_};
    const MidiResult result = service_.openInput(deviceIndex_, *inbox_, input_);
    if (result.ok()) {
        started_ = true;
        lastError_.clear();
    } else {
        input_.reset();
        lastError_ = result.text();
    }
    return result;
}

void MidiInPort::stop() {
    started_ = false;
    // An input the platform would not let go of stays until a later stop,
    // start or the destructor gets it closed.
    if (input_) closeInput();
}

bool MidiInPort::closeInput() {
    const MidiResult result = input_->close();
    if (!result.ok()) {
        lastError_ = result.text();
        return false;
    }
    input_.reset();
    return true;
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

void MidiInPort::Inbox::received(std::span<const std::uint8_t> message) {
    // The entry is complete before it becomes visible; the lock covers only the push.
    std::vector<std::uint8_t> entry(message.begin(), message.end());
    std::lock_guard lock(mutex);
    queue.push_back(std::move(entry));
}

}  // namespace q4m::midi
