/*
 * Turns a WinMM result into a MidiResult: success gives Ok, a listed error its mapped code,
 * anything else Failed, each failure carrying WinMM's own error text.
 */
#include "midi/winmm/winmm_errors.h"

namespace q4m::midi::winmm {

namespace {

struct Mapping {
    MMRESULT result;
    MidiResult::Code code;
};

constexpr Mapping Codes[] = {
    {MMSYSERR_BADDEVICEID, MidiResult::NoDevice}, {MMSYSERR_NODRIVER, MidiResult::NoDevice},
    {MMSYSERR_ALLOCATED, MidiResult::InUse},      {MMSYSERR_NOMEM, MidiResult::NoMemory},
    {MIDIERR_NOTREADY, MidiResult::Busy},         {MMSYSERR_INVALHANDLE, MidiResult::NotOpen},
};

}  // namespace

MidiResult resultOf(const Driver& driver, MMRESULT result) {
    if (result == MMSYSERR_NOERROR) return MidiResult::Ok;
    MidiResult::Code code = MidiResult::Failed;
    // A linear scan of the table; e.g. MMSYSERR_ALLOCATED becomes InUse.
    for (const Mapping& m : Codes)
        if (m.result == result) code = m.code;
    // Zero-filled, so the text stays terminated even if the lookup writes nothing.
    char text[MAXERRORLENGTH * 4] = {};
    driver.getErrorText(result, text, sizeof text);
    return {code, text};
}

}  // namespace q4m::midi::winmm
