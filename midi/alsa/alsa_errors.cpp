#include "midi/alsa/alsa_errors.h"

#include <cerrno>
#include <filesystem>

#include "midi/error_texts.h"

namespace q4m::midi {

std::string alsaUnavailableReason() {
    std::error_code ec;
    if (!std::filesystem::exists("/dev/snd/seq", ec))
        return "no ALSA sequencer on this machine (/dev/snd/seq is missing)";
    return {};
}

namespace {

constexpr ErrorText AlsaTexts[] = {
    {MmBadDeviceId, "The MIDI device is not there (any more)."},
    {MmAllocated, "The MIDI device is in use by another program."},
};

}  // namespace

std::string alsaErrorText(MmResult result) {
    return errorTextFrom(AlsaTexts, result, "The ALSA MIDI service reported an error.");
}

namespace alsa {

MmResult openResult(int error) {
    switch (error) {
        case -EBUSY:
            return MmAllocated;
        case -ENOMEM:
            return MmNoMemory;
        case -ENOENT:
        case -ENODEV:
        case -ENXIO:
            return MmBadDeviceId;
        default:
            return MmError;
    }
}

}  // namespace alsa
}  // namespace q4m::midi
