// One poll timer for every device of a process. Each device registers its
// dispatch, and every tick of the one timer runs them all on the timer's
// thread: the devices take turns, one message each, until each has found its
// queue empty (it then leaves the tick), and the device that goes first moves
// on by one every tick, so that a device with a burst to work through never
// holds up the others' replies.
//
// Threads: add and remove on the owners' threads, the dispatches on the
// timer's. The list of devices is guarded by mutex_; a tick runs under
// tickMutex_, which remove takes to wait out a tick in flight; controlMutex_
// orders the owners' calls and the timer's start and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/platform.h"
#include "midi/poll_timer.h"

namespace q4m::midi {

class PollClock {
  public:
    // Handles some of one device's received messages; false once it found
    // none left.
    using Dispatch = std::function<bool()>;
    using Id = std::uint64_t;

    PollClock(TimerService& timer, std::chrono::milliseconds period);
    ~PollClock();
    PollClock(const PollClock&) = delete;
    PollClock& operator=(const PollClock&) = delete;

    // The dispatch runs on every tick from now on; the first one starts the
    // timer. Not from a dispatch.
    Id add(Dispatch dispatch);
    // When this returns the dispatch is not running and never runs again
    // (from its own dispatch: never again once that returns). The last one
    // stops the timer, unless removed from a dispatch.
    void remove(Id id);

    // One tick's work, as the timer runs it.
    void tick();

    std::size_t devices() const;
    bool ticking() const;

  private:
    struct Entry {
        Id id = 0;
        Dispatch dispatch;
        std::atomic<bool> removed{false};
    };
    static void onTimer(std::uint32_t, std::uint32_t, std::uintptr_t user, std::uintptr_t,
                        std::uintptr_t);

    const std::chrono::milliseconds period_;
    mutable std::mutex controlMutex_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;  // in the order added
    std::size_t first_ = 0;                        // who goes first next tick
    Id nextId_ = 1;
    std::mutex tickMutex_;
    std::vector<std::shared_ptr<Entry>> turn_;  // the tick's own, under tickMutex_
    std::atomic<std::thread::id> tickThread_{};
    // Last: stopped first, before anything its callback uses is gone.
    CDxMTimer timer_;
};

}  // namespace q4m::midi
