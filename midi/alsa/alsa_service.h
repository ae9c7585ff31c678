// The MIDI service over ALSA (Linux): device lists and opening here, each
// open device in alsa_input / alsa_output (which also say which ALSA
// interface carries the bytes), hot-plug notices in alsa_port_watch, texts in
// alsa_errors.
//
// Device lists are read anew on every count call (devices come and go); names
// and opens refer to the list of the last count call. Without an ALSA service
// (no /dev/snd) both lists are empty, opens fail and nothing is printed.
#pragma once

#include <memory>
#include <string>

#include "midi/alsa/alsa_errors.h"
#include "midi/forwarding_service.h"
#include "midi/platform.h"

namespace q4m::midi {

namespace alsa {
class AlsaInput;
class AlsaOutput;
}  // namespace alsa
extern template class ForwardingService<alsa::AlsaInput, alsa::AlsaOutput>;

class AlsaMidiService : public ForwardingService<alsa::AlsaInput, alsa::AlsaOutput> {
  public:
    AlsaMidiService();
    ~AlsaMidiService() override;
    AlsaMidiService(const AlsaMidiService&) = delete;
    AlsaMidiService& operator=(const AlsaMidiService&) = delete;

    int inDeviceCount() override;
    MmResult inDeviceName(int index, std::string& name) override;
    MmResult inOpen(MidiHandle* handle, int index, MidiInCallback callback,
                    std::uintptr_t instance) override;
    int outDeviceCount() override;
    MmResult outDeviceName(int index, std::string& name) override;
    MmResult outOpen(MidiHandle* handle, int index) override;
    std::vector<std::string> inDeviceAddresses(int index) override;
    std::vector<std::string> outDeviceAddresses(int index) override;
    std::string errorText(MmResult result) override;
    bool watchPorts(PortsChangedFn changed) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace q4m::midi
