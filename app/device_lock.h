// One device, one program: the lock a copy of the window or the terminal tool
// takes on the device behind its ports before it sends the first request, and
// holds to the end of the run. A second program that finds it taken says who
// holds it and sends nothing. Built on the instance guard's named locks
// (instance_lock.h): the same directory, freed the same way when the holder
// dies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance_lock.h"
#include "midi/midi_service.h"

namespace q4m::app {

// Where the device behind a port sits, from the most lasting identity the
// port list gives: the ALSA card of a card's port ("card 1": both directions
// and every subdevice of a card are one device), the sequencer client of a
// client's port ("client 128"), else the port's name, which carries the
// device's instance ("port VEXA Q Series (2)"). The history's slot field.
std::string deviceSlot(const midi::PortInfo& port);
// The lock name for that device: "device " and its slot.
std::string deviceLockName(const midi::PortInfo& port);

// The ports at outIndex and inIndex of the service's lists: those of them
// that exist, for DeviceLock::acquire.
std::vector<midi::PortInfo> portsAt(midi::MidiService& midi, int outIndex, int inIndex);

// How a holder names itself: "q4m-updater-cli (process 4711)".
std::string holderText(std::string_view program, long processId);

class DeviceLock {
  public:
    enum class Result { Acquired, Held, Failed };

    // Locks the devices behind ports (one, when they are both sides of the
    // same device) for program, all or none. Held: another program has one of
    // them, named by holder(). Failed: a lock could not be made in directory.
    Result acquire(const std::string& directory, const std::vector<midi::PortInfo>& ports,
                   std::string_view program);
    void release();
    bool held() const { return !locks_.empty(); }
    // After Held: who holds the device, as holderText wrote it.
    const std::string& holder() const { return holder_; }

  private:
    std::vector<std::unique_ptr<NamedLock>> locks_;
    std::string holder_;
};

}  // namespace q4m::app
