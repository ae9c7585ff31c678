// What the ALSA backend says when something fails: ALSA's error numbers as
// service results, the texts for those results, and why a machine has no
// ALSA MIDI at all.
#pragma once

#include <string>

#include "midi/platform.h"

namespace q4m::midi {

// Why this machine has no ALSA MIDI at all (no sequencer device), or empty
// when it has it. An empty port list alone reads like "device not plugged in".
std::string alsaUnavailableReason();

std::string alsaErrorText(MmResult result);

namespace alsa {

// The result for a negative error number from opening a device.
MmResult openResult(int error);

}  // namespace alsa
}  // namespace q4m::midi
