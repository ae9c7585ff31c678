// The devices a service has open, owned here and known to the host by their
// address (the handle). A handle the service never gave out, or has closed
// already, is found nowhere: the service refuses it rather than follow it.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/platform.h"

namespace q4m::midi {

template <typename Device>
class OpenDevices {
  public:
    ~OpenDevices() { clear(); }

    MidiHandle add(std::unique_ptr<Device> device) {
        std::lock_guard lock(mutex_);
        devices_.push_back(std::move(device));
        return devices_.back().get();
    }

    Device* find(MidiHandle handle) const {
        std::lock_guard lock(mutex_);
        const auto hit = std::find_if(devices_.begin(), devices_.end(),
                                      [&](const auto& device) { return device.get() == handle; });
        return hit == devices_.end() ? nullptr : hit->get();
    }

    // Destroyed outside the lock: a device's thread may still look a handle up
    // while it ends.
    void remove(const Device* device) {
        std::unique_ptr<Device> removed;
        {
            std::lock_guard lock(mutex_);
            const auto hit =
                std::find_if(devices_.begin(), devices_.end(),
                             [&](const auto& candidate) { return candidate.get() == device; });
            if (hit == devices_.end()) return;
            removed = std::move(*hit);
            devices_.erase(hit);
        }
    }

    void clear() {
        std::vector<std::unique_ptr<Device>> removed;
        {
            std::lock_guard lock(mutex_);
            removed.swap(devices_);
        }
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace q4m::midi
