// The virtual service's hot-plug notices: every device added is announced to
// the one watcher, on the adding thread.
#pragma once

#include <mutex>

#include "midi/midi_service.h"

namespace q4m::midi {

class VirtualPortWatch {
  public:
    // MidiService::watchPorts; always true: the service always knows.
    bool watch(MidiService::PortsChangedFn changed);
    void announce();

  private:
    // Held while the watcher runs, so that replacing it waits for a call in progress.
    std::mutex mutex_;
    MidiService::PortsChangedFn watcher_;
};

}  // namespace q4m::midi
