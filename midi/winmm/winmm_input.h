// One open WinMM input device. WinMM drops the bytes that arrive while no
// receive buffer is lent to it, and a device may answer the next request
// before the callback for the last reply has returned. So several buffers
// stay lent, and each is lent again as soon as its bytes are copied out,
// before its message is handed on.
#pragma once

#include <cstdint>
#include <memory>

#include "midi/midi_service.h"
#include "midi/winmm/winmm_driver.h"

namespace q4m::midi::winmm {

class WinMmInput final : public MidiInput {
  public:
    static constexpr std::uint32_t ReceiveBufferSize = 8192;
    static constexpr int ReceiveBufferCount = 4;

    static MidiResult open(const Driver& driver, int index, InputSink& sink,
                           std::unique_ptr<MidiInput>& opened);
    // A device that cannot be closed keeps what WinMM may still use.
    ~WinMmInput() override;
    WinMmInput(const WinMmInput&) = delete;
    WinMmInput& operator=(const WinMmInput&) = delete;

    // Stop, reset (every buffer back), unprepare each, close: each step only
    // after the one before it succeeded.
    MidiResult close() override;

  private:
    // What the callback reaches: the buffers, the joiner and the sink.
    struct Link;
    explicit WinMmInput(std::unique_ptr<Link> link);

    std::unique_ptr<Link> link_;
};

}  // namespace q4m::midi::winmm
