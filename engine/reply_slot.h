// The hand-over of device replies from the dispatcher (timer thread) to the
// waiting update worker, plus the dialog's cancel on close (UI thread).
//
// Replies carry no request id, so each one is kept with its kind (which
// device message it was) in arrival order: the worker accounts for every one
// of them in that order (engine/ledger.h), and two replies dispatched in one
// pass never overwrite each other.
//
// Sharing: one monitor. Everything below is guarded by mutex_, and every
// change a waiter looks for (a reply, the cancel) is made under it and then
// notified on changed_, so a waiter that wakes finds the reply that woke it in
// the queue. Waits and pauses sleep on the engine's clock (engine/clock.h).
// Cancellation is sticky: once cancel() has run, nothing recorded later is
// kept, so a closing run always ends silently.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "engine/clock.h"
#include "engine/device.h"
#include "engine/timings.h"

namespace q4m::engine {

// Which device message a reply was.
enum class ReplyKind : std::uint8_t {
    Identity,  // an IdentityReply
    Status,    // a StatusMessage, or a maker message taken as status 0 (command 0x02)
    Read,      // a ReadReply, verified or not
};

struct Reply {
    ReplyKind kind = ReplyKind::Status;
    std::int32_t status = 0;
    DeviceIdentity identity{};  // Identity
    // Read: the data count the reply announced (-1 when it could not be read,
    // e.g. a reply of another format), and where its bytes were decoded in the
    // ReadBackBuffer (valid when status is 0).
    std::int32_t readLength = -1;
    std::int32_t readOffset = 0;
    // Read: the message answers a ReadRequest, whatever its data; false for
    // one shaped like the host's own request.
    bool readLayout = false;
};

class ReplySlot {
  public:
    explicit ReplySlot(Clock& clock = steadyClock()) : clock_(clock) {}

    // Replies kept for the worker. A device that talks while nobody waits
    // cannot grow the queue without bound: the oldest replies go first.
    static constexpr std::size_t MaxPending = 64;

    // Dispatcher side: store one reply, then signal.
    void record(std::int32_t status);                     // a status
    void recordIdentity(const DeviceIdentity& identity);  // status 0 and the identity
    void recordRead(std::int32_t status, std::int32_t length, std::int32_t offset);
    // A ReadReply of another format: signalled, ReplyStatus as it was.
    // answersRead is false for a message shaped like the host's own
    // ReadRequest (the host's request coming back through a loop), which
    // answers nothing.
    void signalUnchanged(bool answersRead = true);

    // UI side, before a run: clears the signal. Pending replies stay: the
    // worker accounts for each of them. A cancel's signal is never lost.
    void resetEvent();
    void cancel();  // for good: nothing recorded later is kept; signal, and wake any pause()

    // Worker side. wait() is true when a reply (or the cancel) was signalled
    // by the deadline (the signal is consumed); take() hands out the pending
    // replies oldest first.
    bool wait(Clock::time_point deadline);
    bool wait(Ms limit) { return wait(clock_.now() + limit); }
    Clock& clock() const { return clock_; }
    std::optional<Reply> take();
    // True once, after replies were dropped because the worker did not take
    // them in time: the count of replies can no longer be trusted.
    bool takeOverflow();
    bool cancelled() const;
    // Sleeps for the pause unless cancelled first; false when cancelled.
    bool pause(Ms duration);

    bool eventIsSet() const;

  private:
    void push(const Reply& reply);  // under mutex_
    void signal(std::unique_lock<std::mutex>& lock);

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;  // a reply or the cancel since the last wait took it
    bool cancelled_ = false;
    bool overflow_ = false;
    std::deque<Reply> pending_;
};

}  // namespace q4m::engine
