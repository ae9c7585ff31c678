// The device's outgoing messages, sent in the order they were posted.
//
// With no latency the thread that posts calls pump() and sends them itself,
// unless another thread is sending at that moment: then that thread sends them
// too, so the sender is never called twice at once and the order holds even
// when a sender answers straight back into the device. With a latency, one
// thread of the outbox's own sends each message once it is due. A message
// posted with an extra delay (a late reply, a block still being programmed)
// also goes from that thread, and everything posted after it waits behind it:
// a device answers in order. Only a message posted ahead (one the wire sends
// back, not the device) passes those still waiting, and one posted to pass
// them (an answer the device gives outside its queue) passes those due later
// than itself.
//
// On a virtual clock there is no thread: each delayed message sets a timer of
// the clock at its due time, and the timer sends what is due then, on the
// thread that runs the clock (the one waiting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/clock.h"

namespace q4m::sim {

class Outbox {
  public:
    using Clock = engine::Clock;
    using Sender = std::function<void(std::vector<std::uint8_t>)>;
    // Told about each message just before it goes to the sender, or at the
    // moment it would have gone when it is lost on the way.
    using Observer = std::function<void(const std::vector<std::uint8_t>&, bool lost)>;

    // How one message goes.
    struct Post {
        Clock::duration delay{};  // on top of the latency, for this message alone
        bool lost = false;    // lost on the wire: it keeps its place, but the sender never has it
        bool tagged = false;  // counted by taggedPending() until it has gone
        bool passes = false;  // goes ahead of every message waiting that is due later
    };

    // clock: a virtual clock to run on, or null for real time and a thread.
    Outbox(std::chrono::milliseconds latency, Observer observer,
           engine::VirtualClock* clock = nullptr);
    // Stops the thread; messages not yet sent are lost, as when the device is unplugged.
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void setSender(Sender sender);
    void post(std::vector<std::uint8_t> message, const Post& how);
    void post(std::vector<std::uint8_t> message);
    // Due at once, without the latency, and before every message still
    // waiting: right after those that are due.
    void postAhead(std::vector<std::uint8_t> message);
    // Sends what is queued and due on the calling thread, up to the first message
    // that is not due yet. With a latency: nothing (the outbox's thread sends).
    void pump();
    // True once everything posted so far has been sent; false after the limit.
    bool waitIdle(std::chrono::milliseconds limit);
    // Tagged messages not sent (or lost) yet.
    int taggedPending();
    Clock& clock() { return clock_; }

  private:
    struct Pending {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
        bool lost;
        bool tagged;
    };
    void run();
    bool frontDue() const { return !queue_.empty() && queue_.front().due <= clock_.now(); }
    void deliver(std::unique_lock<std::mutex>& lock);
    void wakeThread(bool start);
    void setTimer(Clock::time_point due);  // virtual clock only

    const std::chrono::milliseconds latency_;
    engine::VirtualClock* const virtual_;
    Clock& clock_;
    // Timers hold it weakly: one that fires after the outbox is gone does nothing.
    std::shared_ptr<Outbox*> self_;
    const Observer observer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Pending> queue_;
    Sender sender_;
    bool sending_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started with the first delayed message
};

}  // namespace q4m::sim
