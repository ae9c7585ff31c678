// ALSA's error numbers as results, and why a machine has no ALSA MIDI at all.
#pragma once

#include <string>

#include "midi/midi_result.h"

namespace q4m::midi {

// Why this machine has no ALSA MIDI at all (no sequencer device), or empty
// when it has it. An empty port list alone reads like "device not plugged in".
std::string alsaUnavailableReason();

namespace alsa {

// The result for a negative error number from opening a device.
MidiResult openResult(int error);
// The result for a negative error number from writing to a device.
MidiResult writeResult(int error);

}  // namespace alsa
}  // namespace q4m::midi
