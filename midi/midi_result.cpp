/*
 * Maps result codes to user-facing text, preferring the platform's own words.
 */
#include "midi/midi_result.h"

namespace q4m::midi {

namespace {

// Indexed by code.
constexpr const char* Texts[] = {
    "",
    "The MIDI device is not there (any more).",
    "The MIDI device is in use by another program.",
    "Not enough memory.",
    "The message is too long for the MIDI device.",
    "The MIDI device is not open.",
    "The MIDI service refused the request.",
    "The MIDI device went away.",
    "The message was cut off.",
    "The MIDI device did not take the message in time.",
    "The MIDI service kept the message and does not give it back.",
    "The MIDI device is busy.",
    "The MIDI service reported an error.",
};
// Texts is indexed by code, so each code from Ok to Failed must have exactly one entry, in enum
// order.
static_assert(std::size(Texts) == MidiResult::Failed + 1);

}  // namespace

const char* resultText(MidiResult::Code code) {
    return Texts[code];
}

std::string MidiResult::text() const {
    // Only non-empty platform text is used. For example, MidiResult(TimedOut) has none, so it
    // reads "The MIDI device did not take the message in time."
    return platformText_.empty() ? resultText(code_) : platformText_;
}

}  // namespace q4m::midi
