#include "midi/winmm/winmm_service.h"

#include <cstring>

#include "midi/winmm/winmm_errors.h"
#include "midi/winmm/winmm_header.h"
#include "midi/winmm/winmm_input.h"
#include "midi/winmm/winmm_output.h"

namespace q4m::midi {

using winmm::deviceId;
using winmm::WinMmInput;
using winmm::WinMmOutput;

template class ForwardingService<WinMmInput, WinMmOutput>;

namespace {

// The name from a device's capabilities (midiInGetDevCapsA or midiOutGetDevCapsA).
template <typename Caps, typename GetCaps>
MmResult deviceName(GetCaps getCaps, int index, std::string& name) {
    Caps caps{};
    const MMRESULT result = getCaps(deviceId(index), &caps, sizeof caps);
    if (result != MMSYSERR_NOERROR) return result;
    name.assign(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    return MmOk;
}

}  // namespace

WinMmMidiService::WinMmMidiService() = default;
WinMmMidiService::~WinMmMidiService() = default;

int WinMmMidiService::inDeviceCount() {
    return static_cast<int>(midiInGetNumDevs());
}

MmResult WinMmMidiService::inDeviceName(int index, std::string& name) {
    return deviceName<MIDIINCAPSA>(midiInGetDevCapsA, index, name);
}

MmResult WinMmMidiService::inOpen(MidiHandle* handle, int index, MidiInCallback callback,
                                  std::uintptr_t instance) {
    if (!handle || !callback) return MmInvalidParam;
    std::unique_ptr<WinMmInput> input;
    const MmResult result = WinMmInput::open(index, callback, instance, input);
    if (result == MmOk) *handle = adopt(std::move(input));
    return result;
}

int WinMmMidiService::outDeviceCount() {
    return static_cast<int>(midiOutGetNumDevs());
}

MmResult WinMmMidiService::outDeviceName(int index, std::string& name) {
    return deviceName<MIDIOUTCAPSA>(midiOutGetDevCapsA, index, name);
}

MmResult WinMmMidiService::outOpen(MidiHandle* handle, int index) {
    if (!handle) return MmInvalidParam;
    std::unique_ptr<WinMmOutput> output;
    const MmResult result = WinMmOutput::open(index, output);
    if (result == MmOk) *handle = adopt(std::move(output));
    return result;
}

std::string WinMmMidiService::errorText(MmResult result) {
    return winMmErrorText(result);
}

}  // namespace q4m::midi
