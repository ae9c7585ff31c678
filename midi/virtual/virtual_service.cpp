#include "midi/virtual/virtual_service.h"

#include <vector>

#include "midi/buffer_lending.h"
#include "midi/virtual/virtual_errors.h"
#include "midi/virtual/virtual_input.h"
#include "midi/virtual/virtual_output.h"
#include "midi/virtual/virtual_port_watch.h"
#include "midi/virtual/virtual_wire.h"

namespace q4m::midi {

namespace {

constexpr std::uint32_t MaxLongMessage = 65536;  // as WinMM: larger buffers are refused

}  // namespace

// Members go in reverse order: the devices (and their threads) before the wire.
struct VirtualMidiService::Impl {
    struct Device {
        std::string name;
        bool refuseOpen = false;
        bool nameless = false;
    };
    struct OutDevice : Device {
        VirtualPeer peer;
        bool refuseSend = false;
        std::unique_ptr<VirtualOutput> handle;
    };
    struct InDevice : Device {
        std::unique_ptr<VirtualInput> handle;
    };

    VirtualWire wire;
    VirtualPortWatch portWatch;
    // unique_ptr keeps a device's address stable while devices are added.
    std::vector<std::unique_ptr<OutDevice>> outs;
    std::vector<std::unique_ptr<InDevice>> ins;

    template <typename Devices>
    static auto* at(Devices& devices, int index) {
        return index >= 0 && index < static_cast<int>(devices.size())
                   ? devices[static_cast<std::size_t>(index)].get()
                   : nullptr;
    }
    Device* device(bool input, int index) {
        return input ? static_cast<Device*>(at(ins, index)) : at(outs, index);
    }
    template <typename Devices>
    static MmResult name(Devices& devices, int index, std::string& name) {
        const auto* d = at(devices, index);
        if (!d) return MmBadDeviceId;
        if (d->nameless) return MmError;
        name = d->name;
        return MmOk;
    }

    // The device open on handle; nullptr for a handle not (or no longer) given out.
    template <typename Devices>
    static auto* find(Devices& devices, MidiHandle handle) {
        for (auto& d : devices)
            if (d->handle && d->handle.get() == handle) return d.get();
        return static_cast<decltype(devices.front().get())>(nullptr);
    }
    // Runs call(device, lock) on the device open on handle, under the lock.
    template <typename Devices, typename Call>
    MmResult onHandle(Devices& devices, MidiHandle handle, Call call) {
        std::unique_lock lock(wire.mutex);
        auto* device = find(devices, handle);
        return device ? call(*device, lock) : MmInvalidHandle;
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
        index = static_cast<int>(impl_->outs.size()) - 1;
    }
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

bool VirtualMidiService::watchPorts(PortsChangedFn changed) {
    return impl_->portWatch.watch(std::move(changed));
}

void VirtualMidiService::sendToHost(int inIndex, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(impl_->wire.mutex);
    auto* device = Impl::at(impl_->ins, inIndex);
    if (device && device->handle) device->handle->receive(bytes);
}

void VirtualMidiService::setWireRate(double bytesPerMs) {
    std::lock_guard lock(impl_->wire.mutex);
    impl_->wire.bytesPerMs = bytesPerMs;
}

void VirtualMidiService::setRefuseOpen(bool input, int index, bool refuse) {
    std::lock_guard lock(impl_->wire.mutex);
    if (auto* device = impl_->device(input, index)) device->refuseOpen = refuse;
}

void VirtualMidiService::setRefuseSend(int outIndex, bool refuse) {
    std::lock_guard lock(impl_->wire.mutex);
    if (auto* device = Impl::at(impl_->outs, outIndex)) device->refuseSend = refuse;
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
    if (!device || !device->handle) return;
    VirtualInput* h = device->handle.get();
    impl_->wire.changed.wait(lock, [&] {
        // Closed meanwhile: nothing left to deliver.
        return device->handle.get() != h || h->settled();
    });
}

int VirtualMidiService::inDeviceCount() {
    std::lock_guard lock(impl_->wire.mutex);
    return static_cast<int>(impl_->ins.size());
}

MmResult VirtualMidiService::inDeviceName(int index, std::string& name) {
    std::lock_guard lock(impl_->wire.mutex);
    return Impl::name(impl_->ins, index, name);
}

MmResult VirtualMidiService::inOpen(MidiHandle* handle, int index, MidiInCallback callback,
                                    std::uintptr_t instance) {
    std::lock_guard lock(impl_->wire.mutex);
    if (!handle || !callback) return MmInvalidParam;
    auto* device = Impl::at(impl_->ins, index);
    if (!device) return MmBadDeviceId;
    if (device->refuseOpen) return MmError;
    if (device->handle) return MmAllocated;  // one handle per device at a time
    device->handle = std::make_unique<VirtualInput>(impl_->wire, callback, instance);
    *handle = device->handle.get();
    return MmOk;
}

MmResult VirtualMidiService::inPrepareHeader(MidiHandle handle, MidiHeader* header) {
    return impl_->onHandle(impl_->ins, handle, [&](auto&, auto&) { return prepareHeader(header); });
}

MmResult VirtualMidiService::inUnprepareHeader(MidiHandle handle, MidiHeader* header) {
    return impl_->onHandle(impl_->ins, handle,
                           [&](auto&, auto&) { return unprepareHeader(header); });
}

MmResult VirtualMidiService::inAddBuffer(MidiHandle handle, MidiHeader* header) {
    return impl_->onHandle(impl_->ins, handle,
                           [&](auto& device, auto&) { return device.handle->addBuffer(header); });
}

MmResult VirtualMidiService::inStart(MidiHandle handle) {
    return impl_->onHandle(impl_->ins, handle,
                           [&](auto& device, auto&) { return device.handle->start(); });
}

MmResult VirtualMidiService::inStop(MidiHandle handle) {
    return impl_->onHandle(impl_->ins, handle,
                           [&](auto& device, auto&) { return device.handle->stop(); });
}

MmResult VirtualMidiService::inReset(MidiHandle handle) {
    return impl_->onHandle(impl_->ins, handle,
                           [&](auto& device, auto& lock) { return device.handle->reset(lock); });
}

MmResult VirtualMidiService::inClose(MidiHandle handle) {
    return impl_->onHandle(impl_->ins, handle, [&](auto& device, auto& lock) {
        const MmResult result = device.handle->close(lock);
        if (result == MmOk) device.handle.reset();
        impl_->wire.changed.notify_all();  // flushInput may be waiting for it
        return result;
    });
}

int VirtualMidiService::outDeviceCount() {
    std::lock_guard lock(impl_->wire.mutex);
    return static_cast<int>(impl_->outs.size());
}

MmResult VirtualMidiService::outDeviceName(int index, std::string& name) {
    std::lock_guard lock(impl_->wire.mutex);
    return Impl::name(impl_->outs, index, name);
}

MmResult VirtualMidiService::outOpen(MidiHandle* handle, int index) {
    std::lock_guard lock(impl_->wire.mutex);
    if (!handle) return MmInvalidParam;
    auto* device = Impl::at(impl_->outs, index);
    if (!device) return MmBadDeviceId;
    if (device->refuseOpen) return MmError;
    if (device->handle) return MmAllocated;
    device->handle = std::make_unique<VirtualOutput>(impl_->wire, device->peer);
    *handle = device->handle.get();
    return MmOk;
}

MmResult VirtualMidiService::outClose(MidiHandle handle) {
    return impl_->onHandle(impl_->outs, handle, [](auto& device, auto& lock) {
        const MmResult result = device.handle->close(lock);
        if (result == MmOk) device.handle.reset();
        return result;
    });
}

MmResult VirtualMidiService::outPrepareHeader(MidiHandle handle, MidiHeader* header) {
    return impl_->onHandle(impl_->outs, handle, [&](auto&, auto&) {
        if (header && header->bufferLength > MaxLongMessage) return MmInvalidParam;
        return prepareHeader(header);
    });
}

MmResult VirtualMidiService::outUnprepareHeader(MidiHandle handle, MidiHeader* header) {
    return impl_->onHandle(impl_->outs, handle,
                           [&](auto&, auto&) { return unprepareHeader(header); });
}

MmResult VirtualMidiService::outLongMsg(MidiHandle handle, MidiHeader* header) {
    return impl_->onHandle(impl_->outs, handle, [&](auto& device, auto&) {
        return device.refuseSend ? MmError : device.handle->send(header);
    });
}

MmResult VirtualMidiService::outReset(MidiHandle handle) {
    return impl_->onHandle(impl_->outs, handle,
                           [&](auto& device, auto&) { return device.handle->reset(); });
}

std::string VirtualMidiService::errorText(MmResult result) {
    return virtualErrorText(result);
}

}  // namespace q4m::midi
