// Ports coming and going, from the sequencer's announcements: a USB device's
// card shows up there as a kernel client when the kernel's sequencer MIDI
// driver is loaded, as it is by default.
#pragma once

#include <memory>
#include <mutex>

#include "midi/midi_service.h"

namespace q4m::midi::alsa {

class AlsaPortWatch {
  public:
    AlsaPortWatch();
    ~AlsaPortWatch();
    AlsaPortWatch(const AlsaPortWatch&) = delete;
    AlsaPortWatch& operator=(const AlsaPortWatch&) = delete;

    // MidiService::watchPorts: the first watcher starts a listening thread,
    // an empty function stops it. False when there is no sequencer to listen to.
    bool watch(MidiService::PortsChangedFn changed);

  private:
    struct Listener;
    // Held while the watcher runs, so that replacing it waits for a call in
    // progress; the listener is started and stopped under it too.
    std::mutex mutex_;
    MidiService::PortsChangedFn watcher_;
    std::unique_ptr<Listener> listener_;
};

}  // namespace q4m::midi::alsa
