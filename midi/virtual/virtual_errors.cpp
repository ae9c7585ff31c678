/*
 * Maps the virtual service's results to texts through the shared lookup, with a general text for
 * any result not in the table.
 */
#include "midi/virtual/virtual_errors.h"

#include "midi/error_texts.h"

namespace q4m::midi {

namespace {

constexpr ErrorText VirtualTexts[] = {
    {MmBadDeviceId, "The device identifier is out of range."},
    {MmAllocated, "The device is already in use."},
};

}  // namespace

std::string virtualErrorText(MmResult result) {
    return errorTextFrom(VirtualTexts, result, "The virtual device reported an error.");
}

}  // namespace q4m::midi
