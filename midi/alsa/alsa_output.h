// One open ALSA output device: a thread of its own sends the queued messages
// one after the other and gives each back once ALSA has passed all of its
// bytes on.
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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_poll.h"
#include "midi/buffer_lending.h"
#include "midi/platform.h"

namespace q4m::midi::alsa {

class AlsaOutput {
  public:
    // On success the writer thread runs and opened holds the device.
    static MmResult open(const Endpoint& endpoint, std::unique_ptr<AlsaOutput>& opened);
    ~AlsaOutput();
    AlsaOutput(const AlsaOutput&) = delete;
    AlsaOutput& operator=(const AlsaOutput&) = delete;

    MmResult prepare(MidiHeader* header) { return prepareHeader(header); }
    MmResult unprepare(MidiHeader* header) { return unprepareHeader(header); }
    MmResult send(MidiHeader* header);
    // Abandons every queued send. Returns once the writer has let go of the
    // bytes of the one in progress, so the owner may reuse them at once.
    MmResult reset();
    // Ends the writer thread; refused while sends are queued (the host must
    // wait or reset first).
    MmResult close();

  private:
    explicit AlsaOutput(const Endpoint& endpoint);
    MmResult openRaw();
    MmResult openSequencer();
    void run();
    bool sendRaw(const std::uint8_t* data, std::size_t length);
    bool waitUntilDrained();
    int sendEvent(const std::uint8_t* data, std::size_t length);
    bool sendSequencer(const std::uint8_t* data, std::size_t length);

    const Endpoint endpoint_;
    RawMidi raw_;
    std::size_t rawBufferBytes_ = 0;
    Sequencer seq_;
    int seqPort_ = -1;
    Waker waker_;

    std::mutex mutex_;  // guards the queue
    std::condition_variable changed_;
    OutputLending lending_{changed_};
    std::thread writer_;
};

}  // namespace q4m::midi::alsa
