// Joins the SysEx messages of an incoming MIDI byte stream, for every backend
// that receives bytes (a raw device's bytes as they come, the sequencer's
// 256-byte pieces, WinMM's receive buffers), and hands each whole message or
// the reason it was lost to the input's sink.
//
// Real-time bytes (0xF8-0xFF) may come between any two bytes and are never
// part of a message; other messages (notes, clock) are not the updater's and
// are passed over without a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "midi/midi_service.h"

namespace q4m::midi {

class SysexJoiner {
  public:
    // Longer messages are dropped (TooLong). Far above what the device sends
    // (a 4700-byte block, a read reply of at most 18741 bytes) and above the
    // 64 KiB one send may carry, so that any message of the host's own,
    // looped back, still arrives whole.
    static constexpr std::size_t MaxMessageSize = 131072;

    void feed(std::span<const std::uint8_t> bytes, InputSink& sink);
    // The platform gave up on the message in progress: it is dropped, and its
    // remaining bytes, should more come, are skipped up to the next status.
    void breakOff(InputSink& sink);
    // Forgets a message in progress without a word (input stopped).
    void reset();

  private:
    enum class State { Idle, InSysex, InOther, Skipping };
    void drop(InputSink& sink, DropReason reason, State next);

    State state_ = State::Idle;
    std::vector<std::uint8_t> message_;
};

}  // namespace q4m::midi
