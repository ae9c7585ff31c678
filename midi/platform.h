// The platform's timer service, as the poll timer uses it. Shaped after the
// Windows multimedia timer so that its WinMM backend is a thin pass-through
// (the MIDI services are in midi_service.h). Results are the ports' own type.
#pragma once

#include <cstdint>

#include "midi/midi_result.h"

namespace q4m::midi {

using TimerCallback = void (*)(std::uint32_t timerId, std::uint32_t message, std::uintptr_t user,
                               std::uintptr_t param1, std::uintptr_t param2);

struct TimerCaps {
    std::uint32_t periodMin = 1;
    std::uint32_t periodMax = 1000000;
};

class TimerService {
  public:
    virtual ~TimerService() = default;
    virtual MidiResult getDevCaps(TimerCaps& caps) = 0;
    virtual MidiResult beginPeriod(std::uint32_t period) = 0;
    virtual MidiResult endPeriod(std::uint32_t period) = 0;
    // Periodic event: callback(id, 0, user, 0, 0) every delay ms on a thread of
    // the service. Returns the event id, 0 on failure.
    virtual std::uint32_t setEvent(std::uint32_t delay, std::uint32_t resolution,
                                   TimerCallback callback, std::uintptr_t user) = 0;
    // Ends the event; when it returns, no callback of it runs or will run
    // (unless called from that callback itself).
    // NotOpen for an id that names no live event.
    virtual MidiResult killEvent(std::uint32_t timerId) = 0;
};

}  // namespace q4m::midi
