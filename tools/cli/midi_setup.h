// The MIDI service an invocation uses, with its simulated devices, and what
// the jobs read of its ports.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "midi/midi_service.h"
#include "midi/platform.h"
#include "sim/device_simulator.h"
#include "tools/cli/cli_options.h"

namespace q4m::cli {

// With --simulate an in-process service with the simulated devices attached,
// else the machine's (an empty one, with the reason in noMidi, when the
// machine has none).
struct Midi {
    // Teardown order matters: the simulators go before the service they are
    // attached to.
    std::unique_ptr<midi::MidiService> service;
    std::vector<std::unique_ptr<sim::DeviceSimulator>> devices;  // device n at n - 1
    std::string noMidi;
};

Midi openMidi(const CliOptions& options);

// The addresses of each of the first count IN (in) or OUT ports, of the list
// the names just came from.
using PortAddresses = std::vector<std::vector<std::string>>;
PortAddresses portAddresses(midi::MidiService& service, bool in, std::size_t count);

}  // namespace q4m::cli
