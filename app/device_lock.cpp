/*
 * Turns the MIDI ports a run will use into one lock name per device and takes those locks through
 * NamedLock, all or none. deviceSlot picks the most lasting identity a port's addresses give.
 * acquire sorts and merges the names, takes each lock in turn, and leaves holderText as the note
 * of each lock it takes. On finding one taken, it drops what it already holds and reads that
 * holder's note.
 */
#include "app/device_lock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace q4m::app {

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The note of a lock just found taken. Its holder writes it right after
// taking the lock, so an empty one is read again for a moment.
std::string holderOf(const std::string& directory, const std::string& name) {
    // Up to 20 reads 5 ms apart, about 100 ms, before falling back to a generic holder.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (std::string text = NamedLock::note(directory, name); !text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "another program";
}

}  // namespace

std::string deviceSlot(const midi::PortInfo& port) {
    for (const std::string& address : port.addresses) {
        // "hw:C,D,S": the card is the device.
        if (address.rfind("hw:", 0) == 0) {
            // "hw:1,0,0": the comma is at 4, so substr(3, 1) gives "1" and "card 1". Without a
            // comma, find gives npos and substr takes the rest: "hw:2" gives "2".
            const std::string card = address.substr(3, address.find(',') - 3);
            if (allDigits(card)) return "card " + card;
        }
    }
    // A separate pass, so a card address anywhere in the list wins over a client address. For
    // example, "128:0" gives "client 128".
    for (const std::string& address : port.addresses) {
        // "client:port": the client is the device.
        const auto colon = address.find(':');
        if (colon != std::string::npos && allDigits(address.substr(0, colon)) &&
            allDigits(address.substr(colon + 1)))
            return "client " + address.substr(0, colon);
    }
    return "port " + port.name;
}

std::string deviceLockName(const midi::PortInfo& port) {
    return "device " + deviceSlot(port);
}

std::vector<midi::PortInfo> portsAt(midi::MidiService& midi, int outIndex, int inIndex) {
    std::vector<midi::PortInfo> ports;
    // Only an index inside its list adds a port, so the result holds zero to two entries.
    const auto add = [&ports](std::vector<midi::PortInfo> list, int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < list.size())
            ports.push_back(std::move(list[static_cast<std::size_t>(index)]));
    };
    add(midi.listPorts(midi::PortDirection::Out), outIndex);
    add(midi.listPorts(midi::PortDirection::In), inIndex);
    return ports;
}

std::string holderText(std::string_view program, long processId) {
    return std::string(program) + " (process " + std::to_string(processId) + ")";
}

DeviceLock::Result DeviceLock::acquire(const std::string& directory,
                                       const std::vector<midi::PortInfo>& ports,
                                       std::string_view program) {
    // A repeat call starts with nothing held and no holder left from an earlier Held.
    release();
    holder_.clear();
    std::vector<std::string> names;
    for (const auto& port : ports) names.push_back(deviceLockName(port));
    // Both sides of one card give the same name and are locked once; a second flock on the same
    // file would report it held. Sorting also gives every program the same order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const std::string self = holderText(program, currentProcessId());
    for (const std::string& name : names) {
        auto lock = std::make_unique<NamedLock>();
        const auto result = lock->acquire(directory, name);
        if (result != NamedLock::Result::Acquired) {
            // All or none: the locks taken so far go before the result is returned.
            release();
            if (result == NamedLock::Result::Failed) return Result::Failed;
            holder_ = holderOf(directory, name);
            return Result::Held;
        }
        lock->setNote(self);
        locks_.push_back(std::move(lock));
    }
    // An empty ports list also ends here, with nothing held and held() false.
    return Result::Acquired;
}

void DeviceLock::release() {
    locks_.clear();
}

}  // namespace q4m::app
