// A device's own end on the ALSA sequencer, for a program that stands in for
// the device (the simulator): a client with one duplex port that others
// subscribe to, as a card's port is offered. It receives from every sender on
// a reader thread of its own (the messages of each joined apart, as a
// hardware bridge delivers 256-byte pieces) and sends to every subscriber.
//
// The device's end of a raw MIDI device needs no class of its own: it is an
// AlsaInput (paced, where the link is slow) and an AlsaOutput on that device.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_poll.h"
#include "midi/midi_service.h"
#include "midi/sysex_joiner.h"

namespace q4m::midi::alsa {

class AlsaDevicePort final : public MidiInput, public MidiOutput {
  public:
    // A client and port both called name; the reader thread runs from here on.
    static MidiResult open(const std::string& name, InputSink& sink,
                           std::unique_ptr<AlsaDevicePort>& opened);
    ~AlsaDevicePort() override;
    AlsaDevicePort(const AlsaDevicePort&) = delete;
    AlsaDevicePort& operator=(const AlsaDevicePort&) = delete;

    // Ends the reader thread; refused from inside the sink.
    MidiResult close() override;
    // To every subscriber; waits for a full receiver pool until limit.
    MidiResult send(std::span<const std::uint8_t> message,
                    std::chrono::milliseconds limit) override;
    void cancel() override;

    // "client:port", as aconnect -l shows it.
    std::string address() const;

  private:
    explicit AlsaDevicePort(InputSink& sink) : sink_(sink) {}
    void run();

    InputSink& sink_;
    Sequencer seq_;
    int port_ = -1;
    Waker readWaker_;
    Waker sendWaker_;       // woken by cancel
    std::mutex sendMutex_;  // one message at a time
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> closing_{false};
    std::map<int, SysexJoiner> joiners_;  // the reader's, per sender
    std::thread reader_;
};

}  // namespace q4m::midi::alsa
