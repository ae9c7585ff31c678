// What a service's errorText says. The results that mean the host used the
// interface wrongly read the same on every service; each backend words its
// own reasons (a device gone or in use, a failure of its own) in a small
// table of its own.
#pragma once

#include <span>
#include <string>

#include "midi/platform.h"

namespace q4m::midi {

struct ErrorText {
    MmResult result;
    const char* text;
};

// The backend's own text for result, else the shared one, else otherwise.
std::string errorTextFrom(std::span<const ErrorText> own, MmResult result, const char* otherwise);

}  // namespace q4m::midi
