// The reply dispatcher: the only reader of what the device sends. Runs on the
// poll timer's thread, empties the received queue each tick, records replies in
// the ReplySlot, answers the device's own requests and decodes read-back data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

namespace q4m::engine {

// Handles at most `most` queued messages in arrival order; false once it
// found the queue empty. Each message is taken from the host once.
bool dispatchReplies(Engine& engine, std::size_t most);

// One pass: handles queued messages in arrival order until the queue is empty.
void dispatchReplies(Engine& engine);

}  // namespace q4m::engine
