/*
 * Stores the single port watcher, replacing any earlier one, and runs it on announce under the
 * same mutex.
 */
#include "midi/virtual/virtual_port_watch.h"

namespace q4m::midi {

bool VirtualPortWatch::watch(MidiService::PortsChangedFn changed) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(changed);
    return true;
}

void VirtualPortWatch::announce() {
    std::lock_guard lock(mutex_);
    if (watcher_) watcher_();
}

}  // namespace q4m::midi
