// The time bytes take on a link of a fixed rate, such as USB-MIDI at full
// speed (16 four-byte events, 48 SysEx bytes, per 1 ms frame): each piece has
// crossed once the link has carried it and every piece handed over before it.
// An idle link banks no time: a piece handed over after a pause starts then.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace q4m::midi {

class WirePace {
  public:
    using Clock = std::chrono::steady_clock;

    // bytesPerMs 0: no pacing, every piece has crossed when handed over.
    explicit WirePace(int bytesPerMs = 0) : bytesPerMs_(bytesPerMs) {}

    bool paced() const { return bytesPerMs_ > 0; }

    // When the last of `bytes` handed over at `now` has crossed.
    Clock::time_point carry(Clock::time_point now, std::size_t bytes) {
        if (!paced()) return now;
        const std::chrono::duration<double, std::milli> onWire(static_cast<double>(bytes) /
                                                               bytesPerMs_);
        free_ = std::max(free_, now) + std::chrono::duration_cast<Clock::duration>(onWire);
        return free_;
    }

  private:
    int bytesPerMs_;
    Clock::time_point free_{};
};

}  // namespace q4m::midi
