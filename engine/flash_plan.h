// Programming the device's flash: the boot-stamp check, the fixed plan of
// erases and block writes, and the read-back that proves them.
#pragma once

#include <span>

#include "engine/device.h"
#include "engine/engine.h"
#include "engine/plan_walk.h"

namespace q4m::engine {

// 0 when every row is done, the device has answered everything sent, and
// (unless the owner turned it off, or the device answers no read) the flash
// was shown to hold every block written; -1 when the run stops (already
// reported, or cancelled).
int runFlashPlan(Engine& engine);
int runFlashPlan(Engine& engine, std::span<const FlashStep> plan);

// The requests (erases and block writes) the plan sends when none is sent
// again: every row, or all but the boot rows when they are skipped.
int planRequests(bool bootRowsSkipped);

}  // namespace q4m::engine
