#include "midi/poll_clock.h"

#include <algorithm>

namespace q4m::midi {

PollClock::PollClock(TimerService& timer, std::chrono::milliseconds period)
    : period_(period), timer_(timer) {}

PollClock::~PollClock() {
    std::lock_guard control(controlMutex_);
    timer_.stop();
}

PollClock::Id PollClock::add(Dispatch dispatch) {
    std::lock_guard control(controlMutex_);
    auto entry = std::make_shared<Entry>();
    entry->dispatch = std::move(dispatch);
    {
        std::lock_guard lock(mutex_);
        entry->id = nextId_++;
        entries_.push_back(entry);
    }
    // A timer that could not be started is tried again by the next add.
    if (timer_.timerId() == 0)
        timer_.start(static_cast<std::uint32_t>(period_.count()), &PollClock::onTimer,
                     reinterpret_cast<std::uintptr_t>(this));
    return entry->id;
}

void PollClock::remove(Id id) {
    const bool fromDispatch = tickThread_.load() == std::this_thread::get_id();
    // From a dispatch the owners' lock is not taken: an owner may hold it
    // while it waits for this very tick to end.
    std::unique_lock<std::mutex> control;
    if (!fromDispatch) control = std::unique_lock(controlMutex_);
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(entries_.begin(), entries_.end(),
                                        [id](const auto& e) { return e->id == id; });
        if (found == entries_.end()) return;
        (*found)->removed = true;
        entries_.erase(found);
        empty = entries_.empty();
    }
    if (fromDispatch) return;
    // A tick that took the dispatch before it was marked may still run it.
    { std::lock_guard wait(tickMutex_); }
    if (empty) timer_.stop();
}

void PollClock::tick() {
    std::lock_guard busy(tickMutex_);
    tickThread_ = std::this_thread::get_id();
    {
        std::lock_guard lock(mutex_);
        turn_.clear();
        const std::size_t n = entries_.size();
        for (std::size_t i = 0; i < n; ++i) turn_.push_back(entries_[(first_ + i) % n]);
        first_ = n == 0 ? 0 : (first_ + 1) % n;
    }
    while (!turn_.empty()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < turn_.size(); ++i)
            if (!turn_[i]->removed && turn_[i]->dispatch()) std::swap(turn_[kept++], turn_[i]);
        turn_.resize(kept);
    }
    tickThread_ = std::thread::id{};
}

std::size_t PollClock::devices() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool PollClock::ticking() const {
    std::lock_guard control(controlMutex_);
    return timer_.timerId() != 0;
}

void PollClock::onTimer(std::uint32_t, std::uint32_t, std::uintptr_t user, std::uintptr_t,
                        std::uintptr_t) {
    reinterpret_cast<PollClock*>(user)->tick();
}

}  // namespace q4m::midi
