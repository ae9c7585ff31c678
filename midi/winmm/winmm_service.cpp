/*
 * Implements the MIDI service on a table of WinMM calls, either the system's or one passed in.
 * listPorts builds one entry per device index with names from the capability calls, and opening a
 * port is left to WinMmInput and WinMmOutput.
 */
#include "midi/winmm/winmm_service.h"

#include <cstring>

#include "midi/winmm/winmm_driver.h"
#include "midi/winmm/winmm_input.h"
#include "midi/winmm/winmm_output.h"

namespace q4m::midi {

namespace {

// Each device's name from its capabilities; empty for one WinMM cannot describe.
template <typename Caps, typename GetCaps>
std::vector<PortInfo> list(UINT count, GetCaps getCaps) {
    // One entry per index even when a capability call fails, so each port's position stays its
    // device index.
    std::vector<PortInfo> ports(count);
    for (UINT i = 0; i < count; ++i) {
        Caps caps{};
        if (getCaps(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
            ports[i].name.assign(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    }
    return ports;
}

}  // namespace

// driver_ is a reference: the Driver must outlive the service.
WinMmMidiService::WinMmMidiService() : driver_(winmm::systemDriver()) {}

WinMmMidiService::WinMmMidiService(const winmm::Driver& driver) : driver_(driver) {}

std::vector<PortInfo> WinMmMidiService::listPorts(PortDirection direction) {
    if (direction == PortDirection::In)
        return list<MIDIINCAPSA>(driver_.inGetNumDevs(), driver_.inGetDevCaps);
    return list<MIDIOUTCAPSA>(driver_.outGetNumDevs(), driver_.outGetDevCaps);
}

MidiResult WinMmMidiService::openInput(int index, InputSink& sink,
                                       std::unique_ptr<MidiInput>& opened) {
    return winmm::WinMmInput::open(driver_, index, sink, opened);
}

MidiResult WinMmMidiService::openOutput(int index, std::unique_ptr<MidiOutput>& opened) {
    return winmm::WinMmOutput::open(driver_, index, opened);
}

}  // namespace q4m::midi
