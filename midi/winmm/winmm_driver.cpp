/*
 * Builds, on first call, the one Driver table pointing at the system's WinMM functions, in the
 * field order Driver declares; every caller gets the same function-local static, initialized
 * thread-safely.
 */
#include "midi/winmm/winmm_driver.h"

namespace q4m::midi::winmm {

const Driver& systemDriver() {
    static const Driver driver{
        ::midiInGetNumDevs,
        ::midiInGetDevCapsA,
        ::midiInOpen,
        ::midiInPrepareHeader,
        ::midiInUnprepareHeader,
        ::midiInAddBuffer,
        ::midiInStart,
        ::midiInStop,
        ::midiInReset,
        ::midiInClose,
        ::midiOutGetNumDevs,
        ::midiOutGetDevCapsA,
        ::midiOutOpen,
        ::midiOutPrepareHeader,
        ::midiOutUnprepareHeader,
        ::midiOutLongMsg,
        ::midiOutReset,
        ::midiOutClose,
        ::midiInGetErrorTextA,
    };
    return driver;
}

}  // namespace q4m::midi::winmm
