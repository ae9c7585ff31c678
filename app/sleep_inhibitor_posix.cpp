/*
 * Has no thread-held sleep inhibitor here, so callers always get nullptr.
 */
#include "app/sleep_inhibitor.h"

namespace q4m::app {

std::unique_ptr<SleepInhibitor> threadSleepInhibitor() {
    return nullptr;
}

}  // namespace q4m::app
