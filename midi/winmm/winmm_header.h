// The header and the constants the ports use are WinMM's own, so that
// headers pass straight through and the done flag WinMM sets is the one the
// ports see.
#pragma once

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>
#include <cstddef>

#include "midi/platform.h"

namespace q4m::midi::winmm {

static_assert(sizeof(MidiHeader) == sizeof(MIDIHDR));
static_assert(offsetof(MidiHeader, data) == offsetof(MIDIHDR, lpData));
static_assert(offsetof(MidiHeader, bufferLength) == offsetof(MIDIHDR, dwBufferLength));
static_assert(offsetof(MidiHeader, bytesRecorded) == offsetof(MIDIHDR, dwBytesRecorded));
static_assert(offsetof(MidiHeader, user) == offsetof(MIDIHDR, dwUser));
static_assert(offsetof(MidiHeader, flags) == offsetof(MIDIHDR, dwFlags));
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(DWORD) &&
              std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(MhdrDone == MHDR_DONE && MhdrPrepared == MHDR_PREPARED &&
              MhdrInQueue == MHDR_INQUEUE);
static_assert(MimLongData == MIM_LONGDATA && MimLongError == MIM_LONGERROR && MimData == MIM_DATA &&
              MimOpen == MIM_OPEN && MimClose == MIM_CLOSE);

inline MIDIHDR* native(MidiHeader* header) {
    return reinterpret_cast<MIDIHDR*>(header);
}

// A device index as WinMM takes it: -1 stays -1 (MIDI_MAPPER for output).
inline UINT deviceId(int index) {
    return static_cast<UINT>(index);
}

}  // namespace q4m::midi::winmm
