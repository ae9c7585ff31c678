// The line station's choice of units to flash, from looks at the ports over
// time: each unit once per plug-in, never while it is still enumerating.
#include "tools/cli/line_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using q4m::cli::LineSlot;
using q4m::cli::LineSlots;
using namespace std::chrono_literals;

// One step of a sequence: at ms, the slots present (by instance), or a run
// ending; then the instances expected to start at that look.
struct Step {
    int ms;
    std::vector<int> present;
    // Zero means no run ends at this step. The instances used start at 1.
    int ends = 0;  // this instance's run ends (before the look)
    std::vector<int> starts;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

// Each case builds a fresh LineSlots with a one-second settle time. A unit starts only after it
// has been present without a break for that long, so one seen at 0 ms starts at 1000 ms. One that
// drops out at 700 ms and returns at 800 ms waits until 1800 ms.
TEST(LineSlots, EachUnitIsFlashedOncePerPlugInAndOnlyOnceSettled) {
    // In the mid-run cases, the unit that is back by 4000 ms starts at 7000 ms, one second after
    // its run ended at 6000 ms. The unit still gone at 6000 ms starts at 8000 ms, one second after
    // its return.
    const std::vector<Case> cases{
        {"settles, runs once, stays done while plugged",
         {{0, {1}, 0, {}},
          {500, {1}, 0, {}},
          {1000, {1}, 0, {1}},
          {1500, {1}, 0, {}},
          {20000, {1}, 1, {}},
          {40000, {1}, 0, {}}}},
        {"two units at once",
         {{0, {1, 2}, 0, {}},
          {1000, {1, 2}, 0, {1, 2}},
          {9000, {1, 2}, 2, {}},
          {9500, {1, 2}, 1, {}}}},
        {"re-plugged after its run: a new unit",
         {{0, {1}, 0, {}},
          {1000, {1}, 0, {1}},
          {9000, {1}, 1, {}},
          {10000, {}, 0, {}},
          {11000, {1}, 0, {}},
          {12000, {1}, 0, {1}}}},
        {"unplugged while enumerating: never started, settles anew",
         {{0, {1}, 0, {}},
          {700, {}, 0, {}},
          {800, {1}, 0, {}},
          {1500, {1}, 0, {}},
          {1800, {1}, 0, {1}}}},
        {"unplugged mid-run: no new start until its run ends, then settles if back",
         {{0, {1}, 0, {}},
          {1000, {1}, 0, {1}},
          {3000, {}, 0, {}},
          {4000, {1}, 0, {}},
          {6000, {1}, 1, {}},
          {7000, {1}, 0, {1}}}},
        {"unplugged mid-run and still gone when it ends: freed",
         {{0, {1}, 0, {}},
          {1000, {1}, 0, {1}},
          {3000, {}, 0, {}},
          {6000, {}, 1, {}},
          {7000, {1}, 0, {}},
          {8000, {1}, 0, {1}}}},
        {"a second unit arrives while the first runs",
         {{0, {1}, 0, {}}, {1000, {1}, 0, {1}}, {1200, {1, 2}, 0, {}}, {2200, {1, 2}, 0, {2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineSlots slots(1s);
        // A fixed time point, not the real clock, so every step's time is exact.
        const auto start = LineSlots::Clock::time_point{} + 1h;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.ms) + " ms");
            const auto now = start + std::chrono::milliseconds(step.ms);
            // The end of a run is reported before the look at the same instant. The looks in these
            // cases never restart a unit at that instant.
            if (step.ends) slots.ended({step.ends, "card 1"}, now);
            std::vector<LineSlot> present;
            for (int instance : step.present) present.push_back({instance, "card 1"});
            std::vector<int> started;
            for (const LineSlot& s : slots.look(present, now)) started.push_back(s.instance);
            EXPECT_EQ(started, step.starts);
        }
    }
}

TEST(LineSlots, TheSameInstanceOnAnotherCardIsAnotherSlot) {
    // With no settle time, a unit starts at the first look that sees it. After its run ends it is
    // not started again while it stays present.
    LineSlots slots(0s);
    const auto now = LineSlots::Clock::now();
    EXPECT_EQ(slots.look({{1, "card 1"}}, now).size(), 1u);
    slots.ended({1, "card 1"}, now);
    EXPECT_TRUE(slots.look({{1, "card 1"}}, now).empty());
    EXPECT_EQ(slots.look({{1, "card 2"}}, now).size(), 1u);
    // The key is the slot's name, or the instance number as text when the name is empty.
    EXPECT_EQ((LineSlot{1, "card 2"}.key()), "card 2");
    EXPECT_EQ((LineSlot{3, ""}.key()), "3");
}

}  // namespace
