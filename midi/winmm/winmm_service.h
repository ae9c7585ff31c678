// The MIDI service on Windows: WinMM, called as the ports expect
// (platform.h). Each open device in winmm_input / winmm_output, texts in
// winmm_errors, the multimedia timer in winmm_timer. Headers pass straight
// through (MidiHeader has MIDIHDR's layout, winmm_header). WinMM gives no
// notice of ports coming and going (that takes a window of our own), so
// watchPorts keeps the default: the user rescans.
#pragma once

#include <cstdint>
#include <string>

#include "midi/forwarding_service.h"
#include "midi/platform.h"

namespace q4m::midi {

namespace winmm {
class WinMmInput;
class WinMmOutput;
}  // namespace winmm
extern template class ForwardingService<winmm::WinMmInput, winmm::WinMmOutput>;

class WinMmMidiService : public ForwardingService<winmm::WinMmInput, winmm::WinMmOutput> {
  public:
    WinMmMidiService();
    ~WinMmMidiService() override;
    WinMmMidiService(const WinMmMidiService&) = delete;
    WinMmMidiService& operator=(const WinMmMidiService&) = delete;

    int inDeviceCount() override;
    // Names in the system's multibyte code page, as midiInGetDevCapsA gives them.
    MmResult inDeviceName(int index, std::string& name) override;
    MmResult inOpen(MidiHandle* handle, int index, MidiInCallback callback,
                    std::uintptr_t instance) override;
    int outDeviceCount() override;
    MmResult outDeviceName(int index, std::string& name) override;
    MmResult outOpen(MidiHandle* handle, int index) override;
    std::string errorText(MmResult result) override;
};

}  // namespace q4m::midi
