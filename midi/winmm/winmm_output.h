// One open WinMM output device; headers pass straight through.
#pragma once

#include <memory>

#include "midi/winmm/winmm_header.h"

namespace q4m::midi::winmm {

class WinMmOutput {
  public:
    static MmResult open(int index, std::unique_ptr<WinMmOutput>& opened);
    ~WinMmOutput();  // a device the host never closed is closed here
    WinMmOutput(const WinMmOutput&) = delete;
    WinMmOutput& operator=(const WinMmOutput&) = delete;

    MmResult prepare(MidiHeader* header);
    MmResult unprepare(MidiHeader* header);
    MmResult send(MidiHeader* header);
    MmResult reset();
    MmResult close();

  private:
    explicit WinMmOutput(HMIDIOUT handle) : handle_(handle) {}

    HMIDIOUT handle_;
};

}  // namespace q4m::midi::winmm
