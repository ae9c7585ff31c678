// What every device of the virtual service shares: the one lock that guards
// every device, the modelled wire's speed, and the condition flushInput waits
// on (signalled when an input has delivered all it had; each open device
// waits on a condition of its own).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace q4m::midi {

struct VirtualWire {
    using Clock = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable settled;
    double bytesPerMs = 0;  // 0: instant

    Clock::duration time(std::size_t bytes) const {
        if (bytesPerMs <= 0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(static_cast<double>(bytes) / bytesPerMs));
    }
};

}  // namespace q4m::midi
