#include "midi/alsa/alsa_service.h"

#include <mutex>
#include <vector>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_input.h"
#include "midi/alsa/alsa_output.h"
#include "midi/alsa/alsa_port_watch.h"

namespace q4m::midi {

using alsa::AlsaInput;
using alsa::AlsaOutput;
using alsa::Direction;
using alsa::Endpoint;

template class ForwardingService<AlsaInput, AlsaOutput>;

struct AlsaMidiService::Impl {
    std::mutex listMutex;
    // For listing only; opened when first needed.
    alsa::Sequencer query;
    std::vector<Endpoint> ins;
    std::vector<Endpoint> outs;
    bool insListed = false;
    bool outsListed = false;

    alsa::AlsaPortWatch portWatch;

    std::vector<Endpoint>& list(Direction direction) {
        if (!query) query = alsa::openSequencer(SND_SEQ_OPEN_DUPLEX);
        auto& endpoints = direction == Direction::In ? ins : outs;
        endpoints = alsa::listEndpoints(direction, query.get());
        (direction == Direction::In ? insListed : outsListed) = true;
        return endpoints;
    }

    // The endpoint of index in the last list (listed now if never before).
    bool endpoint(Direction direction, int index, Endpoint& out) {
        std::lock_guard lock(listMutex);
        const bool listed = direction == Direction::In ? insListed : outsListed;
        auto& endpoints = listed ? (direction == Direction::In ? ins : outs) : list(direction);
        if (index < 0 || index >= static_cast<int>(endpoints.size())) return false;
        out = endpoints[static_cast<std::size_t>(index)];
        return true;
    }

    MmResult name(Direction direction, int index, std::string& name) {
        Endpoint e;
        if (!endpoint(direction, index, e)) return MmBadDeviceId;
        name = e.name;
        return MmOk;
    }
};

AlsaMidiService::AlsaMidiService() : impl_(std::make_unique<Impl>()) {
    alsa::silenceAlsaDiagnostics();
}

AlsaMidiService::~AlsaMidiService() = default;

int AlsaMidiService::inDeviceCount() {
    std::lock_guard lock(impl_->listMutex);
    return static_cast<int>(impl_->list(Direction::In).size());
}

MmResult AlsaMidiService::inDeviceName(int index, std::string& name) {
    return impl_->name(Direction::In, index, name);
}

MmResult AlsaMidiService::inOpen(MidiHandle* handle, int index, MidiInCallback callback,
                                 std::uintptr_t instance) {
    if (!handle || !callback) return MmInvalidParam;
    Endpoint endpoint;
    if (!impl_->endpoint(Direction::In, index, endpoint)) return MmBadDeviceId;
    std::unique_ptr<AlsaInput> input;
    const MmResult result = AlsaInput::open(endpoint, callback, instance, input);
    if (result == MmOk) *handle = adopt(std::move(input));
    return result;
}

int AlsaMidiService::outDeviceCount() {
    std::lock_guard lock(impl_->listMutex);
    return static_cast<int>(impl_->list(Direction::Out).size());
}

MmResult AlsaMidiService::outDeviceName(int index, std::string& name) {
    return impl_->name(Direction::Out, index, name);
}

MmResult AlsaMidiService::outOpen(MidiHandle* handle, int index) {
    if (!handle) return MmInvalidParam;
    Endpoint endpoint;
    if (!impl_->endpoint(Direction::Out, index, endpoint)) return MmBadDeviceId;
    std::unique_ptr<AlsaOutput> output;
    const MmResult result = AlsaOutput::open(endpoint, output);
    if (result == MmOk) *handle = adopt(std::move(output));
    return result;
}

std::vector<std::string> AlsaMidiService::inDeviceAddresses(int index) {
    Endpoint e;
    return impl_->endpoint(Direction::In, index, e) ? e.addresses : std::vector<std::string>{};
}

std::vector<std::string> AlsaMidiService::outDeviceAddresses(int index) {
    Endpoint e;
    return impl_->endpoint(Direction::Out, index, e) ? e.addresses : std::vector<std::string>{};
}

bool AlsaMidiService::watchPorts(PortsChangedFn changed) {
    return impl_->portWatch.watch(std::move(changed));
}

std::string AlsaMidiService::errorText(MmResult result) {
    return alsaErrorText(result);
}

}  // namespace q4m::midi
