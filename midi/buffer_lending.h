// The platform's side of the buffers the ports lend (the header flags of
// platform.h), for the services that play the platform themselves: the ALSA
// and the virtual backends. WinMM keeps these rules inside the system.
//
// Neither class locks: each is guarded by its service's mutex (the caller
// holds it in every call, passing it where a call must let it go) and
// signals that service's condition variable on every change, so that the
// service's own waits see what happened here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "midi/platform.h"

namespace q4m::midi {

// The checks every service makes on a header, and the flag changes behind
// them. A header the service holds is MhdrInQueue until given back, done.
MmResult prepareHeader(MidiHeader* header);
MmResult unprepareHeader(MidiHeader* header);
// Takes a prepared header that the service does not hold yet, with no bytes recorded.
MmResult takeHeader(MidiHeader* header);
// Hands a header back to its owner, with MhdrError in extra when its bytes
// were not passed on. Everything the service wrote into the buffer happens
// before the release, so an owner that sees MhdrDone also sees the bytes.
void giveBack(MidiHeader* header, std::uint32_t extra = 0);

// One open input device's receive buffers, lent by the host and given back
// through its callback, and the handshake with the device's own thread, on
// which every callback runs.
class InputLending {
  public:
    InputLending(std::condition_variable& changed, MidiHandle handle, MidiInCallback callback,
                 std::uintptr_t instance)
        : changed_(changed), handle_(handle), callback_(callback), instance_(instance) {}

    MmResult add(MidiHeader* header);  // inAddBuffer
    bool holdsBuffers() const { return !buffers_.empty(); }
    // The buffer being filled; nullptr when none is lent.
    MidiHeader* front() const { return buffers_.empty() ? nullptr : buffers_.front(); }
    // Input stopped: the start of a message in the front buffer is dropped.
    void forgetPartial();
    // The front buffer goes back with what it holds (a message ended, or it is full).
    void returnFront(std::unique_lock<std::mutex>& lock);

    // Calls the host's callback with the lock let go, so that it may call the service.
    void call(std::unique_lock<std::mutex>& lock, std::uint32_t message, std::uintptr_t param1 = 0);
    bool inCallback() const { return inCallback_; }

    // inReset: every buffer back, empty, through the callback on the device's
    // thread; returns once that has happened (or the device is closing).
    // onDeviceThread: called from inside the callback, which does it at once.
    void reset(std::unique_lock<std::mutex>& lock, bool onDeviceThread,
               const std::function<void()>& wakeDeviceThread);
    bool resetPending() const { return resetsDone_ != resetsAsked_; }
    // The device's thread answers a pending reset.
    void answerReset(std::unique_lock<std::mutex>& lock);

    // close: the device's thread leaves its loop; byHost announces MimClose
    // (a device the service tears down calls nobody: its owner may be gone).
    void close(bool byHost);
    bool closing() const { return closing_; }
    void announceOpen(std::unique_lock<std::mutex>& lock) { call(lock, MimOpen); }
    void announceClose(std::unique_lock<std::mutex>& lock);

  private:
    void returnAllEmpty(std::unique_lock<std::mutex>& lock);

    std::condition_variable& changed_;
    const MidiHandle handle_;
    const MidiInCallback callback_;
    const std::uintptr_t instance_;
    std::deque<MidiHeader*> buffers_;  // in the order lent; the front one is being filled
    std::uint64_t resetsAsked_ = 0;
    std::uint64_t resetsDone_ = 0;
    bool inCallback_ = false;
    bool closing_ = false;
    bool closedByHost_ = false;
};

// One open output device's queue of messages, sent one after the other by the
// device's own thread, each given back once its bytes are passed on.
class OutputLending {
  public:
    explicit OutputLending(std::condition_variable& changed) : changed_(changed) {}

    MmResult add(MidiHeader* header);  // outLongMsg
    bool holdsMessages() const { return !queue_.empty(); }

    // The device's thread: waits for the next message to send (nullptr once
    // closing). The bytes are the device's to read until finish.
    MidiHeader* next(std::unique_lock<std::mutex>& lock);
    // True once the message taken by next has been reset or the device is
    // closing. Atomic: the device's thread may ask without the lock.
    bool abandoned() const { return resets_.load() != ticket_ || closing_.load(); }
    // Gives the message back (MhdrError unless sent), unless a reset has
    // taken it from the queue already.
    void finish(MidiHeader* header, bool sent);

    // outReset: every queued message leaves the queue, and the caller gives
    // each back once the device's thread no longer reads it (waitUntilIdle).
    std::deque<MidiHeader*> abandonAll();
    void waitUntilIdle(std::unique_lock<std::mutex>& lock);

    void close();
    bool closing() const { return closing_.load(); }

  private:
    std::condition_variable& changed_;
    std::deque<MidiHeader*> queue_;  // accepted and not yet given back; the front is being sent
    std::atomic<std::uint64_t> resets_{0};
    std::uint64_t ticket_ = 0;  // resets_ when the device's thread took the front
    bool sending_ = false;
    std::atomic<bool> closing_{false};
};

}  // namespace q4m::midi
