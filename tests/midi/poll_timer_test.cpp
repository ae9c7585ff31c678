#include "midi/poll_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/portable/portable_timer.h"
#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using test::eventually;

// The portable service with a log of the calls a timer makes and an exact
// period balance (the service itself refuses to end more than were begun,
// which would hide an extra end).
class LoggingTimerService : public PortableTimerService {
  public:
    MidiResult beginPeriod(std::uint32_t period) override {
        log("begin");
        ++balance;
        return PortableTimerService::beginPeriod(period);
    }
    MidiResult endPeriod(std::uint32_t period) override {
        log("end");
        --balance;
        return PortableTimerService::endPeriod(period);
    }
    std::uint32_t setEvent(std::uint32_t delay, std::uint32_t resolution, TimerCallback callback,
                           std::uintptr_t user) override {
        log("set");
        return PortableTimerService::setEvent(delay, resolution, callback, user);
    }
    MidiResult killEvent(std::uint32_t id) override {
        log("kill");
        return PortableTimerService::killEvent(id);
    }
    std::vector<std::string> takeLog() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::atomic<int> balance{0};

  private:
    void log(const char* call) {
        std::lock_guard lock(mutex);
        calls.emplace_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

void countTick(std::uint32_t, std::uint32_t, std::uintptr_t user, std::uintptr_t, std::uintptr_t) {
    ++*reinterpret_cast<std::atomic<int>*>(user);
}

TEST(PollTimerTest, StartOnARunningTimerEndsTheOldEventFirst) {
    LoggingTimerService service;
    std::atomic<int> ticks{0};
    CDxMTimer timer(service);
    const std::uint32_t first = timer.start(1, countTick, reinterpret_cast<std::uintptr_t>(&ticks));
    ASSERT_NE(first, 0u);
    EXPECT_EQ(service.takeLog(), (std::vector<std::string>{"begin", "set"}));

    const std::uint32_t second =
        timer.start(1, countTick, reinterpret_cast<std::uintptr_t>(&ticks));
    EXPECT_NE(second, 0u);
    EXPECT_EQ(timer.timerId(), second);
    EXPECT_EQ(service.takeLog(), (std::vector<std::string>{"kill", "end", "begin", "set"}));
    EXPECT_EQ(service.runningEvents(), 1);
    EXPECT_TRUE(eventually([&] { return ticks >= 3; }));

    EXPECT_EQ(timer.stop(), 1);
    EXPECT_EQ(timer.timerId(), 0u);
    EXPECT_EQ(service.runningEvents(), 0);
    EXPECT_EQ(service.balance, 0);
}

TEST(PollTimerTest, StopOnAnIdleTimerDoesNothing) {
    LoggingTimerService service;
    CDxMTimer timer(service);
    EXPECT_EQ(timer.stop(), 1);
    EXPECT_EQ(timer.stop(), 1);
    EXPECT_TRUE(service.takeLog().empty());
}

class CountingTimer : public CDxMTimer {
  public:
    using CDxMTimer::CDxMTimer;
    ~CountingTimer() override { stop(); }  // before ticks stops existing
    void onTimer() override { ++ticks; }
    std::atomic<int> ticks{0};
};

TEST(PollTimerTest, WithoutACallbackEachTickCallsOnTimer) {
    LoggingTimerService service;
    CountingTimer timer(service);
    ASSERT_NE(timer.start(1, nullptr, 0), 0u);
    EXPECT_TRUE(eventually([&] { return timer.ticks >= 3; }));
}

// A tick whose first call stays inside until the test has looked at it.
struct SlowTick {
    std::mutex mutex;
    std::condition_variable looked;
    bool checked = false;
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
};

void slowTick(std::uint32_t, std::uint32_t, std::uintptr_t user, std::uintptr_t, std::uintptr_t) {
    auto& tick = *reinterpret_cast<SlowTick*>(user);
    ++tick.inside;
    if (tick.calls++ == 0) {
        std::unique_lock lock(tick.mutex);
        // Where the stop waits for this call, as it must, nobody can look
        // until the call returns: the limit decides how long a right stop
        // takes here, never whether the test passes.
        tick.looked.wait_for(lock, std::chrono::milliseconds(200), [&] { return tick.checked; });
    }
    --tick.inside;
}

// Stopping a timer whose tick is running waits for that tick: once the timer
// is gone none of its calls runs, so what they use may go with it. A stop
// that let the tick's thread run on would be back while the tick is inside.
TEST(PollTimerTest, DestroyingARunningTimerWaitsForTheTickUnderWay) {
    LoggingTimerService service;
    SlowTick tick;
    {
        CDxMTimer timer(service);
        ASSERT_NE(timer.start(1, slowTick, reinterpret_cast<std::uintptr_t>(&tick)), 0u);
        ASSERT_TRUE(eventually([&] { return tick.calls >= 1; }));
    }
    EXPECT_EQ(tick.inside.load(), 0) << "the timer was gone with its tick still running";
    {
        std::lock_guard lock(tick.mutex);
        tick.checked = true;
    }
    tick.looked.notify_all();
    // A thread left running must be out of the tick before the tick goes.
    ASSERT_TRUE(eventually([&] { return tick.inside == 0; }));
    EXPECT_EQ(service.runningEvents(), 0);
    EXPECT_EQ(service.balance, 0);
}

TEST(PollTimerTest, FailedStartLeavesThePeriodsBalanced) {
    LoggingTimerService service;
    service.setRefuseEvents(true);
    {
        CDxMTimer timer(service);
        EXPECT_EQ(timer.start(1, nullptr, 0), 0u);
        EXPECT_EQ(timer.timerId(), 0u);
        EXPECT_EQ(service.balance, 0);
    }
    EXPECT_EQ(service.balance, 0) << "teardown ended a period nobody began";
    EXPECT_EQ(service.periodsBegun(), 0);
}

// An event may end itself from its own callback without joining itself.
TEST(PortableTimerTest, EventKilledFromItsOwnCallbackEnds) {
    PortableTimerService service;
    struct Context {
        PortableTimerService* service;
        std::atomic<int> ticks{0};
        std::atomic<bool> killed{false};
    } context{&service};
    auto killSelf = [](std::uint32_t id, std::uint32_t, std::uintptr_t user, std::uintptr_t,
                       std::uintptr_t) {
        auto* c = reinterpret_cast<Context*>(user);
        if (++c->ticks == 2) c->killed = c->service->killEvent(id).ok();
    };
    ASSERT_NE(service.setEvent(1, 1, killSelf, reinterpret_cast<std::uintptr_t>(&context)), 0u);
    ASSERT_TRUE(eventually([&] { return context.killed.load(); }));
    EXPECT_EQ(service.runningEvents(), 0);
}

// Woken ticking: asleep until input wakes it (from another thread), then
// ticking for the tail only, then asleep again until the next wake.
TEST(PortableTimerTest, EventTicksOnlyAfterAWake) {
    PortableTimerService service;
    service.tickOnlyAfterWake(std::chrono::milliseconds(20));
    std::atomic<int> ticks{0};
    ASSERT_NE(service.setEvent(1, 1, countTick, reinterpret_cast<std::uintptr_t>(&ticks)), 0u);
    // Never woken: however long the machine takes, no tick comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ticks.load(), 0);

    // The count stops growing some time after the tail.
    const auto settled = [&] {
        int before = ticks.load();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int now = ticks.load();
            if (now == before) return now;
            before = now;
        }
    };
    for (int round = 0; round < 2; ++round) {
        std::thread input([&] { service.wake(); });
        input.join();
        ASSERT_TRUE(eventually([&] { return ticks.load() > 0; }));
        const int afterTail = settled();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ticks.load(), afterTail) << "ticking after the tail, round " << round;
        ticks = 0;
    }
}

TEST(PortableTimerTest, CapsPeriodsAndRefusals) {
    PortableTimerService service;
    TimerCaps caps{0, 0};
    EXPECT_TRUE(service.getDevCaps(caps).ok());
    EXPECT_EQ(caps.periodMin, 1u);
    EXPECT_EQ(caps.periodMax, 1000000u);

    EXPECT_TRUE(service.beginPeriod(1).ok());
    EXPECT_EQ(service.periodsBegun(), 1);
    EXPECT_TRUE(service.endPeriod(1).ok());
    EXPECT_FALSE(service.endPeriod(1).ok());  // none left to end
    EXPECT_EQ(service.periodsBegun(), 0);

    EXPECT_EQ(service.setEvent(0, 1, countTick, 0), 0u);
    EXPECT_EQ(service.killEvent(12345), MidiResult::NotOpen);
}

}  // namespace
}  // namespace q4m::midi
