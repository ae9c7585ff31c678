// The timer service on Windows: WinMM's multimedia timer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/platform.h"

namespace q4m::midi {

// timeSetEvent's periodic timer. A kill returns only when no callback of the
// event runs or will run: WinMM's TIME_KILL_SYNCHRONOUS keeps new ticks away,
// and a count of callbacks in progress covers one that had already begun.
class WinMmTimerService : public TimerService {
  public:
    WinMmTimerService();
    ~WinMmTimerService() override;

    MidiResult getDevCaps(TimerCaps& caps) override;
    MidiResult beginPeriod(std::uint32_t period) override;
    MidiResult endPeriod(std::uint32_t period) override;
    std::uint32_t setEvent(std::uint32_t delay, std::uint32_t resolution, TimerCallback callback,
                           std::uintptr_t user) override;
    MidiResult killEvent(std::uint32_t timerId) override;

    struct Event;

  private:
    std::mutex mutex_;
    // Every event this service created, live or killed. A killed event's
    // record is kept until the service goes, so a platform callback that
    // arrives late still finds valid memory (and does nothing).
    std::vector<std::unique_ptr<Event>> events_;
};

}  // namespace q4m::midi
