#include "midi/winmm/winmm_errors.h"

#include "midi/winmm/winmm_header.h"

namespace q4m::midi {

// The results the ports compare against are WinMM's.
static_assert(MmOk == MMSYSERR_NOERROR && MmError == MMSYSERR_ERROR &&
              MmBadDeviceId == MMSYSERR_BADDEVICEID && MmAllocated == MMSYSERR_ALLOCATED &&
              MmInvalidHandle == MMSYSERR_INVALHANDLE && MmNoMemory == MMSYSERR_NOMEM &&
              MmInvalidParam == MMSYSERR_INVALPARAM && MidiUnprepared == MIDIERR_UNPREPARED &&
              MidiStillPlaying == MIDIERR_STILLPLAYING);

std::string winMmErrorText(MmResult result) {
    char text[1024] = {};
    midiInGetErrorTextA(result, text, sizeof text);
    return text;
}

}  // namespace q4m::midi
