// The virtual service's texts for its results.
#pragma once

#include <string>

#include "midi/platform.h"

namespace q4m::midi {

std::string virtualErrorText(MmResult result);

}  // namespace q4m::midi
