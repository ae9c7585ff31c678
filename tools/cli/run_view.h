// What one device's run is shown on: a terminal (TerminalView) or JSON
// lines (JsonView). Beyond the engine's view: errors with the platform's
// reason, and whether the device had begun rewriting its flash.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/update_view.h"

namespace q4m::cli {

class RunView : public engine::UpdateView {
  public:
    using engine::UpdateView::showError;
    // The id's text, with the platform's reason when it gave one.
    virtual void showError(engine::StringId id, std::string_view reason) = 0;
    // The device accepted the begin request: a run cut short from then on
    // leaves it needing the update again.
    virtual bool deviceRewriting() const = 0;
    // Ends what is drawn, before others write.
    virtual void finish() {}

    // A hint said with a time-out error (the ports chosen look like two
    // devices'). Set before the worker starts, which reads it: the thread's
    // start orders the two.
    void setTimeOutHint(std::string hint) { timeOutHint_ = std::move(hint); }
    std::string hintFor(engine::StringId id) const {
        const bool timeOut = id == engine::StringId::TimeOutIdentity ||
                             id == engine::StringId::TimeOutBlock ||
                             id == engine::StringId::TimeOutErase;
        return timeOut ? timeOutHint_ : std::string();
    }

    // The worker calls it as its run ends (completed or failed): the
    // moment a run's time is taken at, whenever the owner gets to it.
    void endBusy() override { ended_.store(Clock::now().time_since_epoch().count()); }
    using Clock = std::chrono::steady_clock;
    // When endBusy came; nullopt before (and for a cancelled run).
    std::optional<Clock::time_point> ended() const {
        const auto ticks = ended_.load();
        if (ticks == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(ticks));
    }

  private:
    std::atomic<Clock::rep> ended_{0};
    std::string timeOutHint_;
};

}  // namespace q4m::cli
