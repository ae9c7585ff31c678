// The one clock the update worker waits on: every reply wait, pause and time
// limit reads the time and sleeps through it.
//
// The product runs on SteadyClock. Tests and sweeps run the engine, its
// dispatcher and the device simulator on a VirtualClock: the worker is then
// the only thread that waits, everything the device sends is dispatched
// inline, and a wait runs the clock's timers in time order instead of
// sleeping. A seed then fixes a run exactly, on any machine and under any
// sanitizer, and no limit is ever waited out in real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace q4m::engine {

class Clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // With lock held on the mutex that guards what ready() reads, and cv the
    // condition variable that is notified when it changes: returns once ready()
    // is true (true) or the deadline has passed (ready() then).
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           time_point deadline, const std::function<bool()>& ready) = 0;
};

class SteadyClock final : public Clock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   time_point deadline, const std::function<bool()>& ready) override {
        return cv.wait_until(lock, deadline, ready);
    }
};

// The product's clock.
inline Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

// Time that moves only when the one waiting thread waits: a wait runs every
// timer due before its deadline (each at its own time, in time order, ties in
// the order they were set), with the waiter's lock released, and ends when
// ready() becomes true or time reaches the deadline. Timers may be set from
// any thread (a simulated device posting a delayed reply); only one thread
// waits at a time.
class VirtualClock final : public Clock {
  public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    // Runs action at time at (at once in the next wait when at is past).
    void schedule(time_point at, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        timers_.emplace(Key{at, nextId_++}, std::move(action));
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                   time_point deadline, const std::function<bool()>& ready) override {
        for (;;) {
            if (ready()) return true;
            std::function<void()> action = takeDue(deadline);
            if (!action) return ready();
            lock.unlock();
            action();
            lock.lock();
        }
    }

    // Runs the timers due within span from now, then stops there; stops early
    // once done() is true. For a test that lets time pass without a waiter.
    bool runFor(
        duration span, const std::function<bool()>& done = [] { return false; }) {
        const time_point deadline = now() + span;
        for (;;) {
            if (done()) return true;
            std::function<void()> action = takeDue(deadline);
            if (!action) return done();
            action();
        }
    }

    bool idle() {
        std::lock_guard lock(mutex_);
        return timers_.empty();
    }

  private:
    using Key = std::pair<time_point, std::uint64_t>;

    // The first timer due by deadline, with the time moved to it; or none,
    // with the time moved to the deadline.
    std::function<void()> takeDue(time_point deadline) {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > deadline) {
            if (deadline > now_) now_ = deadline;
            return {};
        }
        auto first = timers_.begin();
        if (first->first.first > now_) now_ = first->first.first;
        std::function<void()> action = std::move(first->second);
        timers_.erase(first);
        return action;
    }

    std::mutex mutex_;
    // Starts far from zero, so that "now minus a limit" never goes below the epoch.
    time_point now_ = time_point{} + std::chrono::hours(24);
    std::uint64_t nextId_ = 0;
    std::map<Key, std::function<void()>> timers_;
};

}  // namespace q4m::engine
