// An in-process MIDI service with named virtual devices, so every path can run
// without hardware. A peer (a test, the device simulator) receives each whole
// message sent to a virtual output device (virtual_output) and sends bytes
// back that reach the host's input sink (virtual_input) on a thread of the
// service.
//
// One lock guards every device; each open device waits on a condition of its
// own, and calls out (the peer's receiver, the host's sink) with the lock
// released, so that those callbacks may call the service again. The service
// outlives the inputs and outputs it opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "midi/midi_service.h"

namespace q4m::midi {

class VirtualMidiService : public MidiService {
  public:
    // Called on the sending thread with each whole message the host sent.
    using Receiver = std::function<void(std::span<const std::uint8_t>)>;

    VirtualMidiService();
    ~VirtualMidiService() override;

    // Devices, numbered in the order they are added (separately for in and out).
    // Each addition is announced to the port watcher, on the adding thread.
    int addOutputDevice(std::string name, Receiver receiver = {});
    void setReceiver(int outIndex, Receiver receiver);
    int addInputDevice(std::string name);

    // Peer side: bytes that arrive at input device inIndex, in order. Bytes sent
    // while the device is not open are dropped, as on a real port.
    void sendToHost(int inIndex, std::span<const std::uint8_t> bytes);

    // Wire model: bytes per millisecond, 0 = instant (both directions).
    void setWireRate(double bytesPerMs);
    // Failure injection.
    void setRefuseOpen(bool input, int index, bool refuse);
    void setRefuseSend(int outIndex, bool refuse);
    // Sends take their wire time, then fail (Gone), as when a device is
    // unplugged mid-send.
    void setFailWrites(int outIndex, bool fail);
    void setNameless(bool input, int index, bool nameless);

    // Blocks until everything sent to the host so far has been delivered.
    void flushInput(int inIndex);

    // MidiService
    std::vector<PortInfo> listPorts(PortDirection direction) override;
    MidiResult openInput(int index, InputSink& sink, std::unique_ptr<MidiInput>& opened) override;
    MidiResult openOutput(int index, std::unique_ptr<MidiOutput>& opened) override;
    bool watchPorts(PortsChangedFn changed) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace q4m::midi
