// Programming the device's flash: the boot-stamp check, then the fixed plan of
// erases and block writes with their retries.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/device.h"
#include "engine/engine.h"

namespace q4m::engine {

inline constexpr std::int32_t BlockSize = 4096;
inline constexpr int MaxEraseErrors = 6;     // the 7th error reply in a row ends the step
inline constexpr int MaxBlockFailures = 31;  // the 32nd failure of one block ends the step

// 0 when every row is done and the device has answered everything sent;
// -1 when the run stops (already reported, or cancelled).
int runFlashPlan(Engine& engine);
int runFlashPlan(Engine& engine, std::span<const FlashStep> plan);

}  // namespace q4m::engine
