#include "sim/outbox.h"

#include <algorithm>

namespace q4m::sim {

Outbox::Outbox(std::chrono::milliseconds latency, Observer observer)
    : latency_(latency), observer_(std::move(observer)) {}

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

// With the mutex held. Whatever is not sent by pump() goes from the thread.
void Outbox::wakeThread(bool start) {
    if (start && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (thread_.joinable()) wake_.notify_one();
}

void Outbox::post(std::vector<std::uint8_t> message) {
    post(std::move(message), Post{});
}

void Outbox::post(std::vector<std::uint8_t> message, const Post& how) {
    std::lock_guard lock(mutex_);
    queue_.push_back(
        {Clock::now() + latency_ + how.delay, std::move(message), how.lost, how.tagged});
    if (latency_.count() > 0 || how.delay.count() > 0) wakeThread(true);
}

void Outbox::postAhead(std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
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
    if (latency_.count() > 0) return;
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
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; });
}

int Outbox::taggedPending() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(queue_.begin(), queue_.end(), [](const Pending& p) { return p.tagged; }));
}

}  // namespace q4m::sim
