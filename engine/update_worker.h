// One update run, from the identity handshake to the completion message.
#pragma once

#include <array>

#include "engine/device.h"
#include "engine/engine.h"

namespace q4m::engine {

// The worker thread's procedure; always returns 0.
unsigned UpdateWorker(Engine& engine);

}  // namespace q4m::engine
