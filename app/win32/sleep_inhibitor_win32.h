// The sleep inhibitor on Windows: SetThreadExecutionState with ES_CONTINUOUS
// and ES_SYSTEM_REQUIRED, which keeps the system from sleeping for as long as
// the calling thread holds it (the display may still turn off). The state
// belongs to a thread: acquire and release are called on the same one.
#pragma once

#include "app/sleep_inhibitor.h"

namespace q4m::app::win32 {

class ExecutionStateInhibitor : public SleepInhibitor {
  public:
    ExecutionStateInhibitor() = default;
    ~ExecutionStateInhibitor() override;
    ExecutionStateInhibitor(const ExecutionStateInhibitor&) = delete;
    ExecutionStateInhibitor& operator=(const ExecutionStateInhibitor&) = delete;

    // who and why go nowhere: this call takes no reason.
    void acquire(std::string_view who, std::string_view why) override;
    void release() override;
    bool held() const { return held_; }

  private:
    bool held_ = false;
};

}  // namespace q4m::app::win32
