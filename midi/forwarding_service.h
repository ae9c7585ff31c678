// A MIDI service whose open devices are objects of their own (one Input or
// Output per handle): it owns them and passes every call on a handle to its
// object, so that a backend's service holds only what differs: its device
// lists, how a device is opened, its texts, its hot-plug notices.
//
// Input offers prepare, unprepare, addBuffer, start, stop, reset and close;
// Output offers prepare, unprepare, send, reset and close. A device whose
// close succeeds is destroyed; those the host never closed go with the
// service, after the backend's own members.
//
// A backend declares its instance extern in its header and instantiates it
// in its service's source, where its device types are complete, so that its
// header needs no platform header.
#pragma once

#include <memory>

#include "midi/open_devices.h"
#include "midi/platform.h"

namespace q4m::midi {

template <typename Input, typename Output>
class ForwardingService : public MidiService {
  public:
    MmResult inPrepareHeader(MidiHandle handle, MidiHeader* header) final;
    MmResult inUnprepareHeader(MidiHandle handle, MidiHeader* header) final;
    MmResult inAddBuffer(MidiHandle handle, MidiHeader* header) final;
    MmResult inStart(MidiHandle handle) final;
    MmResult inStop(MidiHandle handle) final;
    MmResult inReset(MidiHandle handle) final;
    MmResult inClose(MidiHandle handle) final;

    MmResult outPrepareHeader(MidiHandle handle, MidiHeader* header) final;
    MmResult outUnprepareHeader(MidiHandle handle, MidiHeader* header) final;
    MmResult outLongMsg(MidiHandle handle, MidiHeader* header) final;
    MmResult outReset(MidiHandle handle) final;
    MmResult outClose(MidiHandle handle) final;

  protected:
    // For the backend's inOpen and outOpen: the handle the host gets.
    MidiHandle adopt(std::unique_ptr<Input> input);
    MidiHandle adopt(std::unique_ptr<Output> output);

  private:
    template <typename Device, typename Call>
    static MmResult forward(const OpenDevices<Device>& devices, MidiHandle handle, Call call);
    template <typename Device>
    static MmResult close(OpenDevices<Device>& devices, MidiHandle handle);

    OpenDevices<Input> inputs_;
    OpenDevices<Output> outputs_;
};

template <typename Input, typename Output>
template <typename Device, typename Call>
MmResult ForwardingService<Input, Output>::forward(const OpenDevices<Device>& devices,
                                                   MidiHandle handle, Call call) {
    Device* device = devices.find(handle);
    return device ? call(*device) : MmInvalidHandle;
}

template <typename Input, typename Output>
template <typename Device>
MmResult ForwardingService<Input, Output>::close(OpenDevices<Device>& devices, MidiHandle handle) {
    Device* device = devices.find(handle);
    if (!device) return MmInvalidHandle;
    const MmResult result = device->close();
    // Once closed no thread or callback of the device runs: it can go.
    if (result == MmOk) devices.remove(device);
    return result;
}

template <typename Input, typename Output>
MidiHandle ForwardingService<Input, Output>::adopt(std::unique_ptr<Input> input) {
    return inputs_.add(std::move(input));
}

template <typename Input, typename Output>
MidiHandle ForwardingService<Input, Output>::adopt(std::unique_ptr<Output> output) {
    return outputs_.add(std::move(output));
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::inPrepareHeader(MidiHandle handle, MidiHeader* header) {
    return forward(inputs_, handle, [&](Input& in) { return in.prepare(header); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::inUnprepareHeader(MidiHandle handle,
                                                             MidiHeader* header) {
    return forward(inputs_, handle, [&](Input& in) { return in.unprepare(header); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::inAddBuffer(MidiHandle handle, MidiHeader* header) {
    return forward(inputs_, handle, [&](Input& in) { return in.addBuffer(header); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::inStart(MidiHandle handle) {
    return forward(inputs_, handle, [](Input& in) { return in.start(); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::inStop(MidiHandle handle) {
    return forward(inputs_, handle, [](Input& in) { return in.stop(); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::inReset(MidiHandle handle) {
    return forward(inputs_, handle, [](Input& in) { return in.reset(); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::outPrepareHeader(MidiHandle handle, MidiHeader* header) {
    return forward(outputs_, handle, [&](Output& out) { return out.prepare(header); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::outUnprepareHeader(MidiHandle handle,
                                                              MidiHeader* header) {
    return forward(outputs_, handle, [&](Output& out) { return out.unprepare(header); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::outLongMsg(MidiHandle handle, MidiHeader* header) {
    return forward(outputs_, handle, [&](Output& out) { return out.send(header); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::outReset(MidiHandle handle) {
    return forward(outputs_, handle, [](Output& out) { return out.reset(); });
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::inClose(MidiHandle handle) {
    return close(inputs_, handle);
}

template <typename Input, typename Output>
MmResult ForwardingService<Input, Output>::outClose(MidiHandle handle) {
    return close(outputs_, handle);
}

}  // namespace q4m::midi
