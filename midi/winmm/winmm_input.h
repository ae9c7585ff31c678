// One open WinMM input device. WinMM calls back through a trampoline with its
// own calling convention; this record is what the trampoline reaches, and
// the port sees it as its handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "midi/winmm/winmm_header.h"

namespace q4m::midi::winmm {

class WinMmInput {
  public:
    static MmResult open(int index, MidiInCallback callback, std::uintptr_t instance,
                         std::unique_ptr<WinMmInput>& opened);
    // A device the host never closed calls nobody back, and is closed here.
    ~WinMmInput();
    WinMmInput(const WinMmInput&) = delete;
    WinMmInput& operator=(const WinMmInput&) = delete;

    MmResult prepare(MidiHeader* header);
    MmResult unprepare(MidiHeader* header);
    MmResult addBuffer(MidiHeader* header);
    MmResult start();
    MmResult stop();
    MmResult reset();
    MmResult close();  // once it succeeds no callback of the device runs

  private:
    WinMmInput() = default;
    static void CALLBACK trampoline(HMIDIIN, UINT message, DWORD_PTR self, DWORD_PTR param1,
                                    DWORD_PTR param2);

    HMIDIIN handle_ = nullptr;
    std::atomic<MidiInCallback> callback_{nullptr};
    std::uintptr_t instance_ = 0;
};

}  // namespace q4m::midi::winmm
