// One MIDI output device that sends whole SysEx messages, one after the
// other, each returning only when the platform is done with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "midi/midi_service.h"

namespace q4m::midi {

class MidiOutPort {
  public:
    static constexpr int NameCapacity = 40;  // caller's buffer for deviceName
    static constexpr int MaxNameLength = PortNameLimit;

    // sendLimit: how long a send may take before it is abandoned.
    // closeGrace: how long close lets a message already on the wire finish
    // before it cuts it off.
    MidiOutPort(MidiService& service, std::chrono::milliseconds sendLimit,
                std::chrono::milliseconds closeGrace);
    ~MidiOutPort();
    MidiOutPort(const MidiOutPort&) = delete;
    MidiOutPort& operator=(const MidiOutPort&) = delete;

    int deviceCount();
    // At most MaxNameLength bytes, NUL-terminated, never cutting a UTF-8 character; empty
    // when the platform cannot describe the device.
    void deviceName(int index, char* name);

    // Ok when open on index afterwards.
    MidiResult open(int index);
    // The platform's text for why the last open failed; empty after an open
    // that worked. On the owner's thread, as open and close.
    const std::string& lastError() const { return lastError_; }
    // True when a device was open and is now closed. A message being sent
    // may finish within closeGrace; then it is cut off.
    bool close();
    // Sends one whole message; never lends the caller's bytes past its return.
    MidiResult send(std::span<const std::uint8_t> message);

    int deviceIndex() const { return deviceIndex_; }
    bool isOpen() const;

  private:
    MidiService& service_;
    const std::chrono::milliseconds sendLimit_;
    const std::chrono::milliseconds closeGrace_;
    std::vector<PortInfo> ports_;  // the last list, for names
    // Sharing: open/close on the owner's thread, sends on the worker and
    // timer threads. mutex_ guards what follows and is let go during a send;
    // sending_ keeps sends one at a time, and close waits on idle_ for the
    // send in progress: up to closeGrace, then it cancels the send and waits
    // for it to return, so the output is never destroyed under a send.
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::unique_ptr<MidiOutput> output_;
    bool sending_ = false;
    bool closing_ = false;
    int deviceIndex_ = 0;
    std::string lastError_;
};

}  // namespace q4m::midi
