// What every MIDI port and service call answers: a code the caller can act on
// (the device went away, the message is too long, ...) and, where the
// platform gave one, the platform's own text for it.
#pragma once

#include <cstdint>
#include <string>

namespace q4m::midi {

class MidiResult {
  public:
    enum Code : std::uint8_t {
        Ok,
        NoDevice,  // no such port (any more)
        InUse,     // another program holds it
        NoMemory,
        TooLong,   // the platform takes no message this long
        NotOpen,   // the port is not open (or is closing)
        Refused,   // the platform said no, without a reason of the list
        Gone,      // the device went away mid-send
        Cut,       // a send broken off by a cancel
        TimedOut,  // a send not done within its limit
        Stuck,     // the platform kept our bytes: the port sends no more
        Busy,      // the platform asks to try later
        Failed,    // anything else the platform reports
    };

    MidiResult(Code code = Ok) : code_(code) {}  // NOLINT: a code is a result
    MidiResult(Code code, std::string platformText)
        : code_(code), platformText_(std::move(platformText)) {}

    bool ok() const { return code_ == Ok; }
    Code code() const { return code_; }
    const std::string& platformText() const { return platformText_; }
    // What the user reads: the platform's own words where it gave some, else ours.
    std::string text() const;

    friend bool operator==(const MidiResult& a, Code b) { return a.code_ == b; }

  private:
    Code code_;
    std::string platformText_;
};

// Our text for a code; empty for Ok.
const char* resultText(MidiResult::Code code);

}  // namespace q4m::midi
