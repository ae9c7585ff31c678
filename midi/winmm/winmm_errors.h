// WinMM's own texts for its results (the system's language).
#pragma once

#include <string>

#include "midi/platform.h"

namespace q4m::midi {

std::string winMmErrorText(MmResult result);

}  // namespace q4m::midi
