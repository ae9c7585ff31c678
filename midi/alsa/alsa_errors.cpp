/*
 * Maps ALSA's negative error numbers to MidiResult kinds. Opening and writing each sort errors
 * their own way, and only the errors left unsorted keep alsa-lib's text.
 */
#include "midi/alsa/alsa_errors.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <filesystem>

namespace q4m::midi {

std::string alsaUnavailableReason() {
    std::error_code ec;
    // The error_code overload does not throw. A check that fails for any reason counts as a
    // missing device.
    if (!std::filesystem::exists("/dev/snd/seq", ec))
        return "no ALSA sequencer on this machine (/dev/snd/seq is missing)";
    return {};
}

namespace alsa {

MidiResult openResult(int error) {
    switch (error) {
        case -EBUSY:
            return MidiResult::InUse;
        case -ENOMEM:
            return MidiResult::NoMemory;
        case -ENOENT:
        case -ENODEV:
        case -ENXIO:
            return MidiResult::NoDevice;
        default:
            // Any other error becomes a plain failure that carries snd_strerror's description.
            return {MidiResult::Failed, snd_strerror(error)};
    }
}

MidiResult writeResult(int error) {
    switch (error) {
        case -ENODEV:
        case -ENXIO:
        case -EIO:
        case -ENOENT:
            return MidiResult::Gone;
        case -ENOMEM:
        case -ENOSPC:
            return MidiResult::TooLong;
        default:
            return {MidiResult::Failed, snd_strerror(error)};
    }
}

}  // namespace alsa
}  // namespace q4m::midi
