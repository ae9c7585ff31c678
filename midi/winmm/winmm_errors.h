// WinMM's results as ours, with WinMM's own text (the system's language).
#pragma once

#include "midi/midi_result.h"
#include "midi/winmm/winmm_driver.h"

namespace q4m::midi::winmm {

MidiResult resultOf(const Driver& driver, MMRESULT result);

}  // namespace q4m::midi::winmm
