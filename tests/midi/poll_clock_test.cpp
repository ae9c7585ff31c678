#include "midi/poll_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "midi/portable/portable_timer.h"
#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using test::eventually;
using namespace std::chrono_literals;

// A device with a number of messages waiting, taken one a turn as the
// session's dispatch takes them; each taken one is logged by name.
struct Queue {
    char name;
    int waiting;
};

// Ticks driven by hand: the service refuses the timer, so that no tick but the
// test's own runs.
TEST(PollClock, DevicesTakeTurnsMessageByMessageAndTheFirstTurnMovesOn) {
    PortableTimerService timer;
    timer.setRefuseEvents(true);
    PollClock clock(timer, 1ms);
    std::vector<Queue> queues = {{'a', 0}, {'b', 0}, {'c', 0}};
    std::string taken;
    for (auto& q : queues)
        clock.add([&q, &taken] {
            if (q.waiting == 0) return false;
            --q.waiting;
            taken += q.name;
            return true;
        });
    EXPECT_FALSE(clock.ticking());

    struct Tick {
        std::vector<int> waiting;
        std::string taken;
    };
    const Tick ticks[] = {
        // A burst on one device: the others still come in between.
        {{5, 2, 0}, "ababaaa"}, {{1, 1, 1}, "bca"},  {{1, 1, 1}, "cab"},
        {{0, 0, 0}, ""},        {{0, 3, 1}, "bcbb"},
    };
    for (const auto& t : ticks) {
        for (std::size_t i = 0; i < queues.size(); ++i) queues[i].waiting = t.waiting[i];
        taken.clear();
        clock.tick();
        EXPECT_EQ(taken, t.taken);
    }
}

// The shared timer runs while any device is registered, and a device that
// leaves is never dispatched again once remove returns, even when it left
// while a tick was running its dispatch.
TEST(PollClock, RemoveWaitsOutATickInFlightAndTheLastStopsTheTimer) {
    PortableTimerService timer;
    PollClock clock(timer, 1ms);
    std::atomic<int> otherTicks{0};
    const auto other = clock.add([&] {
        ++otherTicks;
        return false;
    });
    EXPECT_TRUE(clock.ticking());
    EXPECT_EQ(timer.runningEvents(), 1);

    std::atomic<bool> inside{false}, release{false}, removed{false};
    std::atomic<int> calls{0};
    const auto busy = clock.add([&] {
        ++calls;
        inside = true;
        while (!release) std::this_thread::yield();
        return false;
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    std::thread owner([&] {
        clock.remove(busy);
        removed = true;
    });
    // remove marks the device first: wait until it has (no further call
    // starts), then check it is still waiting for the dispatch to return.
    ASSERT_TRUE(eventually([&] { return clock.devices() == 1; }));
    EXPECT_FALSE(removed.load());
    release = true;
    owner.join();
    EXPECT_TRUE(removed.load());
    const int after = calls.load();
    const int from = otherTicks.load();
    ASSERT_TRUE(eventually([&] { return otherTicks.load() >= from + 5; }));
    EXPECT_EQ(calls.load(), after);

    clock.remove(other);
    EXPECT_FALSE(clock.ticking());
    EXPECT_EQ(timer.runningEvents(), 0);
    EXPECT_EQ(timer.periodsBegun(), 0);
    clock.add([] { return false; });  // a new first device starts it again
    EXPECT_TRUE(clock.ticking());
}

// A dispatch may take its own device off the clock; its fellows go on.
TEST(PollClock, DispatchMayRemoveItsOwnDevice) {
    std::atomic<int> stayer{0}, leaver{0};
    std::atomic<PollClock::Id> self{0};
    PortableTimerService timer;
    PollClock clock(timer, 1ms);  // after what its dispatches use: stopped before it goes
    clock.add([&] {
        ++stayer;
        return false;
    });
    self = clock.add([&] {
        ++leaver;
        while (self.load() == 0) std::this_thread::yield();
        clock.remove(self.load());
        return true;  // more waiting: the tick must still not call it again
    });
    ASSERT_TRUE(eventually([&] { return clock.devices() == 1; }));
    const int from = stayer.load();
    ASSERT_TRUE(eventually([&] { return stayer.load() >= from + 5; }));
    EXPECT_EQ(leaver.load(), 1);
}

// Owners come and go on threads of their own while the timer ticks: the
// registrations are handed over to the timer's thread and back.
TEST(PollClock, OwnersOnManyThreadsAddAndRemoveWhileItTicks) {
    PortableTimerService timer;
    PollClock clock(timer, 1ms);
    std::vector<std::thread> owners;
    for (int t = 0; t < 4; ++t)
        owners.emplace_back([&clock] {
            for (int round = 0; round < 20; ++round) {
                std::atomic<int> calls{0};
                const auto id = clock.add([&calls] { return ++calls < 3; });
                ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
                clock.remove(id);
            }
        });
    for (auto& o : owners) o.join();
    EXPECT_EQ(clock.devices(), 0u);
    EXPECT_FALSE(clock.ticking());
}

}  // namespace
}  // namespace q4m::midi
