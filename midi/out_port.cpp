#include "midi/out_port.h"

#include "midi/device_name.h"

namespace q4m::midi {

MidiOutPort::MidiOutPort(MidiService& service, std::chrono::milliseconds sendLimit,
                         std::chrono::milliseconds closeGrace)
    : service_(service), sendLimit_(sendLimit), closeGrace_(closeGrace) {}

MidiOutPort::~MidiOutPort() {
    close();
}

int MidiOutPort::deviceCount() {
    ports_ = service_.listPorts(PortDirection::Out);
    return static_cast<int>(ports_.size());
}

void MidiOutPort::deviceName(int index, char* name) {
    if (ports_.empty()) ports_ = service_.listPorts(PortDirection::Out);
    const bool known = index >= 0 && index < static_cast<int>(ports_.size());
    copyDeviceName(known ? ports_[static_cast<std::size_t>(index)].name : std::string(), name,
                   MaxNameLength);
}

MidiResult MidiOutPort::open(int index) {
    if (isOpen()) {
        if (index == deviceIndex_) return MidiResult::Ok;
        close();
    }
    std::unique_ptr<MidiOutput> output;
    const MidiResult result = service_.openOutput(index, output);
    std::lock_guard lock(mutex_);
    deviceIndex_ = index;  // remembered even when the platform refuses
    if (!result.ok()) {
        lastError_ = result.text();
        return result;
    }
    output_ = std::move(output);
    lastError_.clear();
    return result;
}

bool MidiOutPort::close() {
    std::unique_lock lock(mutex_);
    if (!output_) return false;
    closing_ = true;  // no new send starts
    // A message already on the wire may finish: cutting it would leave the
    // device with half a message. Past the grace it is cut off, so the
    // window still closes promptly.
    if (!idle_.wait_for(lock, closeGrace_, [&] { return !sending_; })) {
        output_->cancel();
        idle_.wait(lock, [&] { return !sending_; });
    }
    output_.reset();
    closing_ = false;
    idle_.notify_all();
    return true;
}

MidiResult MidiOutPort::send(std::span<const std::uint8_t> message) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !sending_ || closing_; });  // whole messages, one after the other
    if (!output_ || closing_) return MidiResult::NotOpen;
    if (message.empty()) return MidiResult::Refused;
    sending_ = true;
    MidiOutput& output = *output_;
    lock.unlock();
    const MidiResult result = output.send(message, sendLimit_);
    lock.lock();
    sending_ = false;
    idle_.notify_all();
    return result;
}

bool MidiOutPort::isOpen() const {
    std::lock_guard lock(mutex_);
    return output_ != nullptr;
}

}  // namespace q4m::midi
