// The WinMM calls the MIDI backend makes, as a table: the system's by
// default, a fake driver's in tests (Wine has no MIDI devices).
#pragma once

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

namespace q4m::midi::winmm {

struct Driver {
    decltype(&::midiInGetNumDevs) inGetNumDevs;
    decltype(&::midiInGetDevCapsA) inGetDevCaps;
    decltype(&::midiInOpen) inOpen;
    decltype(&::midiInPrepareHeader) inPrepareHeader;
    decltype(&::midiInUnprepareHeader) inUnprepareHeader;
    decltype(&::midiInAddBuffer) inAddBuffer;
    decltype(&::midiInStart) inStart;
    decltype(&::midiInStop) inStop;
    decltype(&::midiInReset) inReset;
    decltype(&::midiInClose) inClose;
    decltype(&::midiOutGetNumDevs) outGetNumDevs;
    decltype(&::midiOutGetDevCapsA) outGetDevCaps;
    decltype(&::midiOutOpen) outOpen;
    decltype(&::midiOutPrepareHeader) outPrepareHeader;
    decltype(&::midiOutUnprepareHeader) outUnprepareHeader;
    decltype(&::midiOutLongMsg) outLongMsg;
    decltype(&::midiOutReset) outReset;
    decltype(&::midiOutClose) outClose;
    decltype(&::midiInGetErrorTextA) getErrorText;
};

const Driver& systemDriver();

// A device index as WinMM takes it.
inline UINT deviceId(int index) {
    return static_cast<UINT>(index);
}

// The header's flags, written by the driver's thread.
inline DWORD flagsOf(const MIDIHDR& header) {
    return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE);
}

}  // namespace q4m::midi::winmm
