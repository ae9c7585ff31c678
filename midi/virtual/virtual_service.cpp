/*
 * Implements the virtual service over one shared VirtualWire: every device lives in Impl, and each
 * public method takes the wire's mutex before reading or changing a device. Output and input
 * devices sit in separate vectors, so their indices count independently from zero. Opening a
 * device checks, in order, that the index exists, that it is not set to refuse, and that it is not
 * already open. It then hands the new VirtualOutput or VirtualInput the wire and a reference to
 * that device's open field. Additions release the lock before announcing to the port watcher.
 */
#include "midi/virtual/virtual_service.h"

#include <vector>

#include "midi/virtual/virtual_input.h"
#include "midi/virtual/virtual_output.h"
#include "midi/virtual/virtual_port_watch.h"
#include "midi/virtual/virtual_wire.h"

namespace q4m::midi {

struct VirtualMidiService::Impl {
    struct Device {
        std::string name;
        bool refuseOpen = false;
        bool nameless = false;
    };
    struct OutDevice : Device {
        VirtualPeer peer;
        bool open = false;  // one output per device at a time
    };
    struct InDevice : Device {
        // openInput passes a reference to this field to the new VirtualInput; sendToHost and
        // flushInput treat null as closed.
        VirtualInput* open = nullptr;
    };

    VirtualWire wire;
    VirtualPortWatch portWatch;
    // unique_ptr keeps a device's address stable while devices are added.
    std::vector<std::unique_ptr<OutDevice>> outs;
    std::vector<std::unique_ptr<InDevice>> ins;

    // Gives null for a negative or past-the-end index; e.g. with two outputs, index 2 or -1 gives
    // null, so every setter silently ignores a bad index.
    template <typename Devices>
    static auto* at(Devices& devices, int index) {
        return index >= 0 && index < static_cast<int>(devices.size())
                   ? devices[static_cast<std::size_t>(index)].get()
                   : nullptr;
    }
    // The cast gives both branches of the conditional the common Device* type.
    Device* device(bool input, int index) {
        return input ? static_cast<Device*>(at(ins, index)) : at(outs, index);
    }
    template <typename Devices>
    static std::vector<PortInfo> list(const Devices& devices) {
        std::vector<PortInfo> ports;
        // A nameless device lists with an empty name but keeps its slot, so list positions still
        // match the indices openInput and openOutput take.
        for (const auto& d : devices) ports.push_back({d->nameless ? std::string() : d->name, {}});
        return ports;
    }
};

VirtualMidiService::VirtualMidiService() : impl_(std::make_unique<Impl>()) {}

VirtualMidiService::~VirtualMidiService() = default;

int VirtualMidiService::addOutputDevice(std::string name, Receiver receiver) {
    int index = 0;
    {
        std::lock_guard lock(impl_->wire.mutex);
        auto device = std::make_unique<Impl::OutDevice>();
        device->name = std::move(name);
        device->peer.receiver = std::move(receiver);
        impl_->outs.push_back(std::move(device));
        // Read while the lock is held, so two concurrent additions get distinct indices.
        index = static_cast<int>(impl_->outs.size()) - 1;
    }
    // Announced after the lock is released, so a watcher that calls listPorts does not block on
    // the wire's mutex.
    impl_->portWatch.announce();
    return index;
}

void VirtualMidiService::setReceiver(int outIndex, Receiver receiver) {
    std::lock_guard lock(impl_->wire.mutex);
    if (auto* device = Impl::at(impl_->outs, outIndex)) device->peer.receiver = std::move(receiver);
}

int VirtualMidiService::addInputDevice(std::string name) {
    int index = 0;
    {
        std::lock_guard lock(impl_->wire.mutex);
        auto device = std::make_unique<Impl::InDevice>();
        device->name = std::move(name);
        impl_->ins.push_back(std::move(device));
        index = static_cast<int>(impl_->ins.size()) - 1;
    }
    impl_->portWatch.announce();
    return index;
}

// Replaces any earlier watcher; the result is always true.
bool VirtualMidiService::watchPorts(PortsChangedFn changed) {
    return impl_->portWatch.watch(std::move(changed));
}

void VirtualMidiService::sendToHost(int inIndex, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(impl_->wire.mutex);
    auto* device = Impl::at(impl_->ins, inIndex);
    // Bytes for an out-of-range or closed input are dropped; receive runs with the wire's mutex
    // held.
    if (device && device->open) device->open->receive(bytes);
}

void VirtualMidiService::setWireRate(double bytesPerMs) {
    std::lock_guard lock(impl_->wire.mutex);
    // A rate of 0 or less makes VirtualWire::time return zero; a send already waiting keeps the
    // due time it computed when it began.
    impl_->wire.bytesPerMs = bytesPerMs;
}

void VirtualMidiService::setRefuseOpen(bool input, int index, bool refuse) {
    std::lock_guard lock(impl_->wire.mutex);
    if (auto* device = impl_->device(input, index)) device->refuseOpen = refuse;
}

void VirtualMidiService::setRefuseSend(int outIndex, bool refuse) {
    std::lock_guard lock(impl_->wire.mutex);
    if (auto* device = Impl::at(impl_->outs, outIndex)) device->peer.refuseSend = refuse;
}

void VirtualMidiService::setFailWrites(int outIndex, bool fail) {
    std::lock_guard lock(impl_->wire.mutex);
    if (auto* device = Impl::at(impl_->outs, outIndex)) device->peer.failWrites = fail;
}

void VirtualMidiService::setNameless(bool input, int index, bool nameless) {
    std::lock_guard lock(impl_->wire.mutex);
    if (auto* device = impl_->device(input, index)) device->nameless = nameless;
}

void VirtualMidiService::flushInput(int inIndex) {
    std::unique_lock lock(impl_->wire.mutex);
    auto* device = Impl::at(impl_->ins, inIndex);
    if (!device) return;
    // Closed meanwhile: nothing left to deliver.
    impl_->wire.settled.wait(lock, [&] { return !device->open || device->open->settled(); });
}

std::vector<PortInfo> VirtualMidiService::listPorts(PortDirection direction) {
    std::lock_guard lock(impl_->wire.mutex);
    return direction == PortDirection::In ? Impl::list(impl_->ins) : Impl::list(impl_->outs);
}

MidiResult VirtualMidiService::openInput(int index, InputSink& sink,
                                         std::unique_ptr<MidiInput>& opened) {
    // The checks run in this order, so a refusing device reports Refused even while open; opened
    // is written only on success.
    std::lock_guard lock(impl_->wire.mutex);
    auto* device = Impl::at(impl_->ins, index);
    if (!device) return MidiResult::NoDevice;
    if (device->refuseOpen) return MidiResult::Refused;
    if (device->open) return MidiResult::InUse;
    opened = std::make_unique<VirtualInput>(impl_->wire, sink, device->open);
    return MidiResult::Ok;
}

// Same order as openInput; the output holds a reference to the device's peer, so later
// setReceiver, setRefuseSend and setFailWrites calls apply from its next send.
MidiResult VirtualMidiService::openOutput(int index, std::unique_ptr<MidiOutput>& opened) {
    std::lock_guard lock(impl_->wire.mutex);
    auto* device = Impl::at(impl_->outs, index);
    if (!device) return MidiResult::NoDevice;
    if (device->refuseOpen) return MidiResult::Refused;
    if (device->open) return MidiResult::InUse;
    opened = std::make_unique<VirtualOutput>(impl_->wire, device->peer, device->open);
    return MidiResult::Ok;
}

}  // namespace q4m::midi
