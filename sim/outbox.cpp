#include "sim/outbox.h"

#include <algorithm>

namespace q4m::sim {

Outbox::Outbox(std::chrono::milliseconds latency, Observer observer, engine::VirtualClock* clock)
    : latency_(latency),
      virtual_(clock),
      clock_(clock ? static_cast<engine::Clock&>(*clock) : engine::steadyClock()),
      self_(std::make_shared<Outbox*>(this)),
      observer_(std::move(observer)) {}

Outbox::~Outbox() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Outbox::setSender(Sender sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
}

void Outbox::setTimer(Clock::time_point due) {
    virtual_->schedule(due, [self = std::weak_ptr<Outbox*>(self_)] {
        if (auto outbox = self.lock()) (*outbox)->pump();
    });
}

// With the mutex held. Whatever is not sent by pump() goes from the thread
// (on a virtual clock: from the timers, which need no waking).
void Outbox::wakeThread(bool start) {
    if (virtual_) return;
    if (start && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (thread_.joinable()) wake_.notify_one();
}

void Outbox::post(std::vector<std::uint8_t> message) {
    post(std::move(message), Post{});
}

void Outbox::post(std::vector<std::uint8_t> message, const Post& how) {
    std::lock_guard lock(mutex_);
    const auto due = clock_.now() + latency_ + how.delay;
    auto at = queue_.end();
    if (how.passes)
        at = std::find_if(queue_.begin(), queue_.end(),
                          [due](const Pending& p) { return p.due > due; });
    queue_.insert(at, {due, std::move(message), how.lost, how.tagged});
    if (latency_.count() > 0 || how.delay.count() > 0) {
        if (virtual_) setTimer(due);
        wakeThread(true);
    }
}

void Outbox::postAhead(std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    const auto waiting =
        std::find_if(queue_.begin(), queue_.end(), [now](const Pending& p) { return p.due > now; });
    queue_.insert(waiting, {now, std::move(message), false, false});
    wakeThread(latency_.count() > 0);
}

// Sends the front message with the mutex released, so that the sender may
// post or receive again; sending_ keeps every other thread from sending meanwhile.
void Outbox::deliver(std::unique_lock<std::mutex>& lock) {
    Pending message = std::move(queue_.front());
    queue_.pop_front();
    Sender sender = message.lost ? nullptr : sender_;
    sending_ = true;
    lock.unlock();
    if (observer_) observer_(message.bytes, message.lost);
    if (sender) sender(std::move(message.bytes));
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
    if (thread_.joinable()) wake_.notify_one();
}

void Outbox::pump() {
    std::unique_lock lock(mutex_);
    if (latency_.count() > 0 && !virtual_) return;
    while (!sending_ && frontDue()) deliver(lock);
}

void Outbox::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty() || sending_) {
            // sending_: a thread in pump() is delivering; it wakes us when done.
            wake_.wait(lock);
        } else if (!frontDue()) {
            const auto due = queue_.front().due;
            wake_.wait_until(lock, due);
        } else {
            deliver(lock);
        }
    }
}

bool Outbox::waitIdle(std::chrono::milliseconds limit) {
    if (virtual_) {
        // Nobody else moves the time: let it pass here, up to the limit.
        return virtual_->runFor(limit, [this] {
            std::lock_guard lock(mutex_);
            return queue_.empty() && !sending_;
        });
    }
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; });
}

int Outbox::taggedPending() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(queue_.begin(), queue_.end(), [](const Pending& p) { return p.tagged; }));
}

}  // namespace q4m::sim
