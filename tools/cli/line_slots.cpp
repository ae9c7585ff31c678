#include "tools/cli/line_slots.h"

#include <algorithm>

namespace q4m::cli {

std::string LineSlot::key() const {
    return place.empty() ? std::to_string(instance) : place;
}

std::vector<LineSlot> LineSlots::look(const std::vector<LineSlot>& present, Clock::time_point now) {
    // Gone: a unit settling was never flashed, one done frees its slot; a
    // running one stays until its run ends (it fails on its own).
    // (noted, so that its unit plugged in again meanwhile counts as a new one).
    for (auto it = slots_.begin(); it != slots_.end();) {
        const bool there = std::find(present.begin(), present.end(), it->first) != present.end();
        if (!there && it->second.state != State::Running) {
            it = slots_.erase(it);
            continue;
        }
        if (!there) it->second.wentAway = true;
        ++it;
    }
    std::vector<LineSlot> due;
    for (const LineSlot& slot : present) {
        auto it = slots_.try_emplace(slot, Entry{State::Settling, now}).first;
        if (it->second.state == State::Settling && now - it->second.since >= settle_) {
            it->second.state = State::Running;
            due.push_back(slot);
        }
    }
    return due;
}

void LineSlots::ended(const LineSlot& slot, Clock::time_point now) {
    auto it = slots_.find(slot);
    if (it == slots_.end()) return;
    // Unplugged during its run and back already: a new plug-in, which settles
    // anew (the next look drops it if it is not there).
    if (it->second.wentAway)
        it->second = Entry{State::Settling, now};
    else
        it->second.state = State::Done;
}

std::optional<LineSlots::Clock::time_point> LineSlots::nextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& [slot, entry] : slots_)
        if (entry.state == State::Settling && (!next || entry.since + settle_ < *next))
            next = entry.since + settle_;
    return next;
}

int LineSlots::running() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) {
        return s.second.state == State::Running;
    }));
}

}  // namespace q4m::cli
