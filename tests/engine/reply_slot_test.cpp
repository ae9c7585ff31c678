// The reply hand-over's own rules: auto-reset signalling, a sticky cancel,
// and waits on the clock it is given.
#include "engine/reply_slot.h"

#include <gtest/gtest.h>

#include <vector>

namespace q4m::engine {
namespace {

TEST(ReplySlot, SignalsCoalesceAndAreConsumedByOneWait) {
    ReplySlot slot;
    slot.record(2);
    slot.record(0);
    EXPECT_TRUE(slot.wait(Ms(0)));
    EXPECT_FALSE(slot.wait(Ms(0)));
    EXPECT_EQ(slot.take()->status, 2);
    EXPECT_EQ(slot.take()->status, 0);
}

// A cancel survives everything after it: later replies, and the reset each
// request does before it is sent (or the worker would wait out a full limit).
TEST(ReplySlot, CancelIsStickyAndItsSignalSurvivesAReset) {
    ReplySlot slot;
    slot.cancel();
    slot.record(0);
    slot.recordIdentity({1, 2, 3, 4});
    slot.resetEvent();
    EXPECT_TRUE(slot.wait(Ms(0)));
    EXPECT_TRUE(slot.cancelled());
    EXPECT_FALSE(slot.take());
    EXPECT_FALSE(slot.pause(Ms(1000)));
}

// Two replies dispatched before the worker wakes are both kept, in order, each
// with its kind: a stale status after an IdentityReply cannot hide it.
TEST(ReplySlot, RepliesAreKeptInOrderWithTheirKind) {
    ReplySlot slot;
    slot.recordIdentity({0x3C, 0x00, 0x02, 0x00});
    slot.record(0);
    slot.recordRead(0, 3, 8);
    slot.signalUnchanged();
    ASSERT_TRUE(slot.wait(Ms(0)));
    const auto identity = slot.take();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->kind, ReplyKind::Identity);
    EXPECT_EQ(identity->identity, (DeviceIdentity{0x3C, 0x00, 0x02, 0x00}));
    EXPECT_EQ(slot.take()->kind, ReplyKind::Status);
    const auto read = slot.take();
    EXPECT_EQ(read->kind, ReplyKind::Read);
    EXPECT_EQ(read->readLength, 3);
    EXPECT_EQ(read->readOffset, 8);
    // A ReadReply of another format is never a verified read, whatever the status was.
    const auto other = slot.take();
    EXPECT_EQ(other->kind, ReplyKind::Read);
    EXPECT_NE(other->status, 0);
    EXPECT_EQ(other->readLength, -1);
    EXPECT_FALSE(slot.take());
}

// A talkative device with nobody waiting keeps only the newest replies, and a
// reset before a request drops them all.
// The worker accounts for every reply, so a reset before a run keeps them;
// replies dropped for room are reported once, as the count is then unsure.
TEST(ReplySlot, PendingRepliesAreBoundedAndAnOverflowIsReported) {
    ReplySlot slot;
    EXPECT_FALSE(slot.takeOverflow());
    for (int i = 0; i < static_cast<int>(ReplySlot::MaxPending) + 10; ++i) slot.record(i % 100);
    EXPECT_TRUE(slot.takeOverflow());
    EXPECT_FALSE(slot.takeOverflow());
    slot.resetEvent();
    EXPECT_FALSE(slot.wait(Ms(0)));
    EXPECT_EQ(slot.take()->status, 10);
}

// On the virtual clock a wait runs the timers due before its deadline, in
// time order, and ends at the reply that wakes it or exactly at the deadline;
// a pause ends early only for a cancel.
TEST(ReplySlot, WaitsAndPausesRunOnTheVirtualClock) {
    VirtualClock clock;
    ReplySlot slot(clock);
    const auto t0 = clock.now();
    std::vector<int> order;
    clock.schedule(t0 + Ms(300), [&] {
        order.push_back(2);
        slot.record(7);
    });
    clock.schedule(t0 + Ms(100), [&] { order.push_back(1); });
    EXPECT_TRUE(slot.wait(Ms(1000)));
    EXPECT_EQ(clock.now() - t0, Ms(300));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(slot.take()->status, 7);

    EXPECT_FALSE(slot.wait(Ms(250)));
    EXPECT_EQ(clock.now() - t0, Ms(550));
    clock.schedule(t0 + Ms(600), [&] { slot.record(0); });
    EXPECT_TRUE(slot.pause(Ms(100)));  // a reply does not end a pause
    EXPECT_EQ(clock.now() - t0, Ms(650));
    clock.schedule(t0 + Ms(700), [&] { slot.cancel(); });
    EXPECT_FALSE(slot.pause(Ms(1000)));
    EXPECT_EQ(clock.now() - t0, Ms(700));
}

}  // namespace
}  // namespace q4m::engine
