#include "tools/cli/midi_setup.h"

#include "engine/device.h"
#include "engine/strings.h"
#include "midi/virtual/virtual_service.h"
#include "tools/cli/platform_midi.h"
#include "tools/common/sim_options.h"

namespace q4m::cli {

Midi openMidi(const CliOptions& options) {
    Midi midi;
    if (options.simulate) {
        auto virtualMidi = std::make_unique<midi::VirtualMidiService>();
        // Each device has a link of its own at this rate, as on its own cable.
        virtualMidi->setWireRate(options.wireRate);
        // Late by default means past the block time limit the run uses.
        const auto lateDelay = scaledTimings(options.timeScale).blockReply * 3 / 2;
        for (int device = 1; device <= options.simDevices; ++device) {
            const bool faulty = options.simFaultyDevice == 0 || options.simFaultyDevice == device;
            auto config = tools::simConfig(faulty ? options.sim : tools::withoutFaults(options.sim),
                                           lateDelay);
            // Each device its own faults: the seed counts up from --sim-seed.
            config.wire.seed = options.sim.seed + static_cast<std::uint64_t>(device - 1);
            config.wire.unplugAtPowerCut = faulty && options.simUnplug;
            auto simulator = std::make_unique<sim::DeviceSimulator>(config);
            tools::loadFlashInto(*simulator, options.sim);
            simulator->attach(*virtualMidi,
                              engine::withInstanceSuffix(engine::DevicePortName, device));
            midi.devices.push_back(std::move(simulator));
        }
        midi.service = std::move(virtualMidi);
    } else {
        midi.service = openPlatformMidi(midi.noMidi);
        // Without a service the lists are empty and every choice fails.
        if (!midi.service) midi.service = std::make_unique<midi::VirtualMidiService>();
    }
    return midi;
}

PortAddresses portAddresses(midi::MidiService& service, bool in, std::size_t count) {
    PortAddresses addresses;
    for (auto& port : service.listPorts(in ? midi::PortDirection::In : midi::PortDirection::Out))
        addresses.push_back(std::move(port.addresses));
    addresses.resize(count);
    return addresses;
}

}  // namespace q4m::cli
