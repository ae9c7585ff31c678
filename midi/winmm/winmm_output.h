// One open WinMM output device. A send copies the message into a buffer of
// the output's own (the caller's bytes are never lent to WinMM), hands WinMM
// a prepared header and waits for its done flag on an event WinMM signals,
// or a cancel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/midi_service.h"
#include "midi/winmm/winmm_driver.h"

namespace q4m::midi::winmm {

class WinMmOutput final : public MidiOutput {
  public:
    static MidiResult open(const Driver& driver, int index, std::unique_ptr<MidiOutput>& opened);
    ~WinMmOutput() override;
    WinMmOutput(const WinMmOutput&) = delete;
    WinMmOutput& operator=(const WinMmOutput&) = delete;

    MidiResult send(std::span<const std::uint8_t> message,
                    std::chrono::milliseconds limit) override;
    void cancel() override;

  private:
    // midiOutPrepareHeader rejects larger buffers.
    static constexpr std::size_t MaxMessage = 65536;
    struct Outgoing {
        std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(MaxMessage);
        MIDIHDR header{};
    };
    WinMmOutput(const Driver& driver, HANDLE done, HANDLE cancelled)
        : driver_(driver), done_(done), cancelled_(cancelled) {}
    // Waits for the header's done flag until deadline; false when it did not come.
    bool waitDone(const MIDIHDR& header, std::chrono::steady_clock::time_point deadline,
                  bool heedCancel);

    const Driver& driver_;
    HMIDIOUT handle_ = nullptr;
    HANDLE done_;       // WinMM signals it for every header it is done with
    HANDLE cancelled_;  // set by cancel, for good
    std::atomic<bool> cancelRequested_{false};
    std::mutex sendMutex_;  // one message at a time; guards what follows
    std::unique_ptr<Outgoing> outgoing_;
    // WinMM kept a header even after a reset: its buffer is given up (never
    // freed) and the output sends no more.
    bool stuck_ = false;
};

}  // namespace q4m::midi::winmm
