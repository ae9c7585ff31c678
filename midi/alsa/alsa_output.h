// One open ALSA output device: a send writes on the caller's thread and
// returns once ALSA has passed all of its bytes on.
//
// Which ALSA interface carries the bytes:
//  - Ports of sound cards (USB-MIDI devices, snd-virmidi) go through the raw
//    MIDI interface. Its writes have flow control and its output buffer can be
//    waited empty, so a send is done only once the kernel has passed every
//    byte on; bytes are written only into an empty buffer (see sendRaw for
//    the kernel race this avoids). The sequencer's bridge to such ports has a
//    4096-byte buffer per port and silently drops a SysEx event that does not
//    fit; our data blocks are 4700 bytes, so the bridge is never used for them.
//  - Pure software sequencer clients (a simulator, Midi Through) have no raw
//    device; they get sequencer events sent directly to their port. The kernel
//    reports when the receiver's pool has no room, and the send waits and
//    tries again; a message larger than the receiver's whole pool goes out in
//    256-byte pieces, as a hardware port would deliver it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_poll.h"
#include "midi/midi_service.h"

namespace q4m::midi::alsa {

class AlsaOutput final : public MidiOutput {
  public:
    static MidiResult open(const Endpoint& endpoint, std::unique_ptr<MidiOutput>& opened);
    AlsaOutput(const AlsaOutput&) = delete;
    AlsaOutput& operator=(const AlsaOutput&) = delete;

    MidiResult send(std::span<const std::uint8_t> message,
                    std::chrono::milliseconds limit) override;
    void cancel() override;

  private:
    using Clock = std::chrono::steady_clock;
    explicit AlsaOutput(const Endpoint& endpoint) : endpoint_(endpoint) {}
    MidiResult openRaw();
    MidiResult openSequencer();
    MidiResult sendRaw(std::span<const std::uint8_t> message, Clock::time_point deadline);
    MidiResult waitUntilDrained(Clock::time_point deadline);
    MidiResult sendSequencer(std::span<const std::uint8_t> message, Clock::time_point deadline);

    const Endpoint endpoint_;
    RawMidi raw_;
    std::size_t rawBufferBytes_ = 0;
    Sequencer seq_;
    int seqPort_ = -1;
    Waker waker_;  // woken by cancel
    std::atomic<bool> cancelled_{false};
    std::mutex sendMutex_;  // one message at a time
};

// Sends one SysEx message as sequencer events from port of seq: to dest, or
// to every subscriber of port when dest is null. A receiver whose pool is full
// is waited for (on waker) until deadline or until cancelled is set; a message
// larger than its whole pool goes out in SequencerPieceBytes pieces.
MidiResult sendSequencerMessage(snd_seq_t* seq, int port, const snd_seq_addr_t* dest,
                                std::span<const std::uint8_t> message,
                                std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>& cancelled, Waker& waker);

}  // namespace q4m::midi::alsa
