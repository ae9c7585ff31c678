// The browser's Web MIDI as a MIDI service (WebAssembly builds only).
//
// Web MIDI exists on the page's main thread only, and the program runs on
// threads of its own (Web Workers): every call into Web MIDI is carried to
// the main thread and waited for there (webmidi.js, proxied synchronously),
// and what Web MIDI delivers on the main thread (messages, port changes)
// comes back through the functions webmidi.js calls, which hand it on to the
// sinks at once. The main thread thus never waits for a worker but for the
// brief locks around the registry of open inputs.
//
// The page asks for MIDI access with SysEx before the program starts and
// puts it where webmidi.js looks (Module.midiAccess); without it the service
// lists no ports.
#pragma once

#include <functional>
#include <memory>

#include "midi/midi_service.h"

namespace q4m::midi {

class WebMidiService final : public MidiService {
  public:
    // arrived: called on the page's main thread after each piece of input
    // has been handed to its input's sink (a timer that sleeps while nothing
    // comes in wakes on it); may be empty.
    explicit WebMidiService(std::function<void()> arrived = {});
    ~WebMidiService() override;
    WebMidiService(const WebMidiService&) = delete;
    WebMidiService& operator=(const WebMidiService&) = delete;

    std::vector<PortInfo> listPorts(PortDirection direction) override;
    MidiResult openInput(int index, InputSink& sink, std::unique_ptr<MidiInput>& opened) override;
    MidiResult openOutput(int index, std::unique_ptr<MidiOutput>& opened) override;
    // Web MIDI's statechange: said for every port that connects or disconnects.
    bool watchPorts(PortsChangedFn changed) override;

  private:
    std::function<void()> arrived_;
};

}  // namespace q4m::midi
