/*
 * Keeps each device reply in a bounded queue under one mutex and wakes the worker through one
 * condition variable. Every record method pushes its reply unless the slot is cancelled, then
 * signals. wait() consumes the signal and take() drains the queue, so one wake can be followed by
 * several replies.
 */
#include "engine/reply_slot.h"

#include <utility>

namespace q4m::engine {

void ReplySlot::push(const Reply& reply) {
    // At MaxPending (64) the oldest reply is dropped and overflow_ is set. For example, a 65th
    // push leaves replies 2 to 65 queued.
    if (pending_.size() >= MaxPending) {
        pending_.pop_front();
        overflow_ = true;
    }
    pending_.push_back(reply);
}

// Under the lock: marks the change and wakes the waiter once the lock is gone.
void ReplySlot::signal(std::unique_lock<std::mutex>& lock) {
    signalled_ = true;
    // signalled_ is set before the lock is released, so a waiter that checks its predicate after
    // this cannot miss the change; notifying after unlock lets it take the mutex at once.
    lock.unlock();
    changed_.notify_all();
}

void ReplySlot::record(std::int32_t status) {
    std::unique_lock lock(mutex_);
    if (!cancelled_) push({ReplyKind::Status, status});
    signal(lock);
}

void ReplySlot::recordIdentity(const DeviceIdentity& identity) {
    std::unique_lock lock(mutex_);
    if (!cancelled_) push({ReplyKind::Identity, 0, identity});
    signal(lock);
}

void ReplySlot::recordRead(std::int32_t status, std::int32_t length, std::int32_t offset) {
    std::unique_lock lock(mutex_);
    if (!cancelled_) push({ReplyKind::Read, status, {}, length, offset, true});
    signal(lock);
}

void ReplySlot::signalUnchanged(bool answersRead) {
    std::unique_lock lock(mutex_);
    // Never a verified read: the status it carries is not its own.
    if (!cancelled_) push({ReplyKind::Read, 1, {}, -1, 0, answersRead});
    signal(lock);
}

void ReplySlot::resetEvent() {
    std::lock_guard lock(mutex_);
    // A cancelled slot keeps its signal set, so the next wait returns at once.
    signalled_ = cancelled_;
}

void ReplySlot::cancel() {
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    pending_.clear();
    signal(lock);
}

bool ReplySlot::wait(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, so a signal set before the wait began is seen
    // without sleeping.
    if (!clock_.waitUntil(lock, changed_, deadline, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

bool ReplySlot::eventIsSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool ReplySlot::takeOverflow() {
    std::lock_guard lock(mutex_);
    return std::exchange(overflow_, false);
}

std::optional<Reply> ReplySlot::take() {
    std::lock_guard lock(mutex_);
    if (cancelled_ || pending_.empty()) return std::nullopt;
    Reply reply = pending_.front();
    pending_.pop_front();
    return reply;
}

bool ReplySlot::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool ReplySlot::pause(Ms duration) {
    std::unique_lock lock(mutex_);
    const auto until = clock_.now() + duration;
    // Only cancel ends the pause early: replies signalled during it do not, and their signal stays
    // set for the next wait.
    return !clock_.waitUntil(lock, changed_, until, [this] { return cancelled_; });
}

}  // namespace q4m::engine
