// Reading the written flash back before the update ends: the landing proof
// (a short read from every block, by default) or the whole read-back (every
// byte). A region that reads back wrong is erased and written again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/device.h"
#include "engine/engine.h"

namespace q4m::engine {

enum class ReadBackKind { Proof, Full };

// A piece of a write row to read: offset from the row's address, length.
struct ReadSpan {
    std::uint32_t offset;
    std::uint32_t length;
};

// Where the landing proof reads in one image: every 4096-byte block is
// covered by a read that sees bytes of its own which neither erased flash
// (all bits set) nor a write over data that was not erased (old AND new) can
// be mistaken for, as far as the image allows. Most reads straddle a block
// boundary and so cover two blocks at once. Neighbouring reads differ in
// length, so that an answer taken for the wrong read shows itself.
std::vector<ReadSpan> proofSpans(std::span<const std::uint8_t> image);

enum class ReadBackResult {
    Same,        // every block (or byte) as written, after rewrites if needed
    NoReadBack,  // the device answers no read of this kind: nothing shown
    Failed,      // the run stops (already reported, or cancelled)
};

ReadBackResult readBack(Engine& engine, std::span<const FlashStep> plan,
                        const std::vector<bool>& rows, ReadBackKind kind);

}  // namespace q4m::engine
