/*
 * Picks the MIDI backend at compile time: ALSA when Q4M_HAVE_ALSA is defined, else WinMM on
 * Windows, else none.
 */
#include "tools/cli/platform_midi.h"

#if defined(Q4M_HAVE_ALSA)
#include "midi/alsa/alsa_service.h"
#elif defined(_WIN32)
#include "midi/winmm/winmm_service.h"
#endif

namespace q4m::cli {

std::unique_ptr<midi::MidiService> openPlatformMidi(std::string& why) {
#if defined(Q4M_HAVE_ALSA)
    why = midi::alsaUnavailableReason();
    return std::make_unique<midi::AlsaMidiService>();
#elif defined(_WIN32)
    (void)why;
    return std::make_unique<midi::WinMmMidiService>();
#else
    // The null result is what openMidi replaces with an empty virtual service.
    why = "this build has no MIDI backend";
    return nullptr;
#endif
}

}  // namespace q4m::cli
