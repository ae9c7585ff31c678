/*
 * Lists ALSA MIDI ports and opens them by index: Impl keeps a sequencer handle for listing and the
 * last list made for each direction, under listMutex. listPorts makes a new list and returns its
 * names and addresses; openInput and openOutput look the index up in the last list, making one
 * only if none was made, and hand the endpoint to AlsaInput or AlsaOutput. watchPorts passes
 * straight through to the port watch.
 */
#include "midi/alsa/alsa_service.h"

#include <mutex>
#include <vector>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_input.h"
#include "midi/alsa/alsa_output.h"
#include "midi/alsa/alsa_port_watch.h"

namespace q4m::midi {

using alsa::Direction;
using alsa::Endpoint;

struct AlsaMidiService::Impl {
    std::mutex listMutex;
    // For listing only; opened when first needed.
    alsa::Sequencer query;
    // Index 0 holds inputs and 1 outputs (see slot); listed tells a list never made from one that
    // came back empty.
    std::vector<Endpoint> lists[2];
    bool listed[2] = {false, false};

    alsa::AlsaPortWatch portWatch;

    static int slot(Direction direction) { return direction == Direction::In ? 0 : 1; }

    // Callers hold listMutex; each call replaces the stored list, so an index taken from an
    // earlier list may now name another port.
    std::vector<Endpoint>& list(Direction direction) {
        if (!query) query = alsa::openSequencer(SND_SEQ_OPEN_DUPLEX);
        const int s = slot(direction);
        lists[s] = alsa::listEndpoints(direction, query.get());
        listed[s] = true;
        return lists[s];
    }

    // The endpoint of index in the last list (listed now if never before).
    bool endpoint(Direction direction, int index, Endpoint& out) {
        std::lock_guard lock(listMutex);
        const int s = slot(direction);
        auto& endpoints = listed[s] ? lists[s] : list(direction);
        // Example: with 3 endpoints, index 3 or -1 gives false, which both opens report as
        // NoDevice.
        if (index < 0 || index >= static_cast<int>(endpoints.size())) return false;
        out = endpoints[static_cast<std::size_t>(index)];
        return true;
    }
};

AlsaMidiService::AlsaMidiService() : impl_(std::make_unique<Impl>()) {
    alsa::silenceAlsaDiagnostics();
}

AlsaMidiService::~AlsaMidiService() = default;

std::vector<PortInfo> AlsaMidiService::listPorts(PortDirection direction) {
    std::lock_guard lock(impl_->listMutex);
    std::vector<PortInfo> ports;
    for (const Endpoint& e :
         impl_->list(direction == PortDirection::In ? Direction::In : Direction::Out))
        ports.push_back({e.name, e.addresses});
    return ports;
}

MidiResult AlsaMidiService::openInput(int index, InputSink& sink,
                                      std::unique_ptr<MidiInput>& opened) {
    Endpoint endpoint;
    if (!impl_->endpoint(Direction::In, index, endpoint)) return MidiResult::NoDevice;
    return alsa::AlsaInput::open(endpoint, sink, opened);
}

MidiResult AlsaMidiService::openOutput(int index, std::unique_ptr<MidiOutput>& opened) {
    Endpoint endpoint;
    if (!impl_->endpoint(Direction::Out, index, endpoint)) return MidiResult::NoDevice;
    return alsa::AlsaOutput::open(endpoint, opened);
}

bool AlsaMidiService::watchPorts(PortsChangedFn changed) {
    return impl_->portWatch.watch(std::move(changed));
}

}  // namespace q4m::midi
