// One update run, from the identity handshake to the completion message.
#pragma once

#include <array>

#include "engine/device.h"
#include "engine/engine.h"

namespace q4m::engine {

// The worker thread's procedure; always returns 0.
unsigned UpdateWorker(Engine& engine);

// The handshake alone, which changes nothing on the device: the identity
// lands in engine.result (completed when an IdentityReply came, failed with
// the window's text otherwise). Nothing is shown. Always returns 0.
unsigned IdentifyWorker(Engine& engine);

}  // namespace q4m::engine
