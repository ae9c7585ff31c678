// Every time limit and pause of the updater, in one table. The defaults are the
// product's values; tests construct shorter ones so that no test waits them out.
#pragma once

#include <chrono>

namespace q4m::engine {

using Ms = std::chrono::milliseconds;

struct Timings {
    Ms identityReply{30000};  // IdentityRequest -> IdentityReply
    // An IdentityRequest unanswered this long is sent again (it changes
    // nothing on the device), within identityReply.
    Ms identityRetry{1000};
    Ms beginReply{30000};     // BeginUpdateRequest -> status
    Ms beginPause{500};       // after the begin reply, before the flash plan
    Ms bootStampRead{60000};  // ReadRequest -> ReadReply
    Ms eraseReply{60000};     // EraseRequest -> status
    Ms blockReply{1000};      // WriteBlockRequest -> confirmation
    Ms retryPause{100};       // before a failed erase or block is sent again
    // A status unanswered this long after its request lost its answer (or
    // the request never reached the device): the host stops waiting for it.
    // Past the block limit, so that a reply that is only late still lands
    // where it belongs.
    Ms statusGiveUp{2000};
    // After a reply nobody was owed (a copy, an echo, a reply past its
    // give-up), the device must be silent this long before the next request
    // goes out, so that a stray still on its way is not taken for that
    // request's answer. A stray later than this can still be mistaken; the
    // landing proof catches what that costs.
    Ms quietAfterStray{250};
    // A read given up stays listed this long after it was sent, so that its
    // late answer lands on it rather than on a later read of other data.
    Ms readForget{10000};
    Ms endReply{30000};  // EndUpdateRequest -> any reply
    // One read of the flash (the boot stamp, a landing-proof read, a block
    // read back): the largest ReadReply (about 4.7 KB) takes 1.5 s at DIN
    // speed. Unanswered this long, a read is asked again.
    Ms verifyRead{5000};
    Ms pollPeriod{1};  // reply dispatcher tick
    // Limit on one send's completion wait. A 64 KiB message at DIN speed
    // (3.125 bytes/ms) needs about 21 s, so no legitimate send comes near it.
    Ms sendCompletion{30000};
    // How long closing lets a message already on the wire finish before it is
    // cut off: one 4700-byte block at USB speed takes about 100 ms; the window
    // must still be gone within a second.
    Ms closeGrace{800};
};

// The product's values.
inline constexpr Timings DefaultTimings{};

// How often and how long a new copy of the window looks for the frame its
// window manager puts round it, to cascade by the caption's height (a manager
// frames a window within a moment of its mapping; without one none comes).
inline constexpr Ms WindowFramePoll{20};
inline constexpr Ms WindowFrameWait{5000};

// How often and how long the browser page waits for the browser's answer when
// it takes a lock between its tabs (it answers at once unless its main thread
// is busy).
inline constexpr Ms WebLockPoll{1};
inline constexpr Ms WebLockWait{5000};

}  // namespace q4m::engine
