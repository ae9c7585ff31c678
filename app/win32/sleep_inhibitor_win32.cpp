#include "app/win32/sleep_inhibitor_win32.h"

#include <windows.h>

namespace q4m::app::win32 {

ExecutionStateInhibitor::~ExecutionStateInhibitor() {
    release();
}

void ExecutionStateInhibitor::acquire(std::string_view, std::string_view) {
    // Fails only for flags the system does not know: then nothing is held.
    held_ = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
}

void ExecutionStateInhibitor::release() {
    if (!held_) return;
    SetThreadExecutionState(ES_CONTINUOUS);
    held_ = false;
}

}  // namespace q4m::app::win32

namespace q4m::app {

std::unique_ptr<SleepInhibitor> threadSleepInhibitor() {
    return std::make_unique<win32::ExecutionStateInhibitor>();
}

}  // namespace q4m::app
