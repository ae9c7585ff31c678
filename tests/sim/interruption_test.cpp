// A power cut after every single request of a whole update, each followed by
// a recovery run on the flash the cut left, and a second cut somewhere in a
// recovery: every recovery must end with the flash of an uninterrupted run,
// byte for byte. Then a cut somewhere in a run against each kind of faulty
// device, recovered on the same device.
#include <gtest/gtest.h>

#include <random>

#include "tests/sim/sweep_rows.h"

namespace q4m::sim::test {
namespace {

struct Outcome {
    std::vector<std::string> calls;
    Bytes flash;
    SimCounters counters;
    int messages = 0;    // what the device received, the cut-off ones included
    bool ended = false;  // the device had the EndUpdateRequest before the cut
};

// Replies come at once, so no limit is ever reached.
SimConfig healthy() {
    SimConfig config;
    config.recordTranscript = false;
    return config;
}

// One run of the whole update on a device holding startFlash (a fresh device
// when empty) whose power goes after cutAfter messages (0: never).
Outcome runOnce(const Bytes& startFlash, int cutAfter, SimConfig config = healthy(),
                const engine::Timings& timings = fastTimings(std::chrono::seconds(1))) {
    config.wire.powerCutAfter = cutAfter;
    Bench bench(config, timings);
    if (!startFlash.empty()) bench.sim.setFlash(startFlash);
    const Bytes end = host([](auto& c) { return c.sendEndUpdate(); });
    Outcome out;
    bench.host.setDevice([&bench, &out, &end, cutAfter](const Bytes& sent) {
        bench.sim.receive(sent);
        const bool dead = cutAfter > 0 && bench.sim.counters().messagesReceived > cutAfter;
        if (sent == end && !dead) out.ended = true;
        // Once the device is dead the run could only wait out its time limits
        // (the runs with a cut in update_run_test show those): end it as the
        // operator would, by closing the window.
        if (dead) bench.engine.reply.cancel();
        return std::vector<Bytes>{};
    });
    out.calls = bench.run();
    out.flash = bench.sim.flashCopy();
    out.counters = bench.sim.counters();
    out.messages = out.counters.messagesReceived;
    return out;
}

// Every cut point, in shards of their own test (so that the test runner can
// spread them over the machine's cores): shard k takes the cut points n with
// n % Shards == k.
constexpr int Shards = 4;
class EveryCutPoint : public ::testing::TestWithParam<int> {};

TEST_P(EveryCutPoint, PowerCutThenRecoveryRestoresTheExactFlash) {
    const Outcome whole = runOnce({}, 0);
    ASSERT_TRUE(completed(whole.calls));
    ASSERT_TRUE(whole.flash == exactFlash());
    const int requests = whole.messages;
    ASSERT_GT(requests, 150);

    Tally tally;
    int cutPoints = 0;
    for (int n = 1; n <= requests; ++n) {
        if (n % Shards != GetParam()) continue;
        ++cutPoints;
        SCOPED_TRACE(::testing::Message() << "power cut after request " << n);
        const Outcome cut = runOnce({}, n);
        // Only the last request's answer completes the update.
        ASSERT_EQ(completed(cut.calls), n == requests);

        const Outcome recovered = runOnce(cut.flash, 0);
        EXPECT_TRUE(tally.add(recovered.calls, recovered.flash, recovered.counters));
        EXPECT_TRUE(completed(recovered.calls));

        // The second cut's point, the same on every run of the test.
        std::mt19937_64 random(14 + static_cast<unsigned>(n));
        const int second =
            1 + static_cast<int>(random() % static_cast<unsigned>(recovered.messages));
        SCOPED_TRACE(::testing::Message()
                     << "second cut after request " << second << " of the recovery");
        const Outcome cutAgain = runOnce(cut.flash, second);
        const Outcome recoveredAgain = runOnce(cutAgain.flash, 0);
        EXPECT_TRUE(tally.add(recoveredAgain.calls, recoveredAgain.flash, recoveredAgain.counters));
        EXPECT_TRUE(completed(recoveredAgain.calls));
        if (HasFailure()) break;  // one cut point's story is enough to read
    }
    std::printf("interruption sweep, shard %d of %d: %d of %d cut points\n", GetParam() + 1, Shards,
                cutPoints, requests);
    tally.print("interruption sweep");
    EXPECT_EQ(tally.silent, 0);
    EXPECT_EQ(tally.exact, tally.runs);
}

INSTANTIATE_TEST_SUITE_P(Interruption, EveryCutPoint, ::testing::Range(0, Shards));

// A cut somewhere in a run against each kind of faulty device, recovered by a
// run on the same device; a recovery that fails is followed by one on a
// healthy device. A cut run completes only when the device had the end
// request; every completion leaves the exact flash with every block answered
// before the end.
TEST(Interruption, PowerCutOnFaultyDevicesThenRecoveryRestoresTheExactFlash) {
    // Cut points within the length of a run without faults, the same on every
    // run of the test.
    const int messages = runOnce({}, 0).messages;
    std::mt19937_64 random(41);
    Tally tally;
    std::uint64_t seed = 2600;
    std::vector<FaultRow> rows = readRows();
    for (const auto& more : {copyRows(), readsFirstRows()})
        rows.insert(rows.end(), more.begin(), more.end());
    for (const FaultRow& row : rows) {
        const int cutAfter = 1 + static_cast<int>(random() % static_cast<unsigned>(messages));
        const SimConfig config = sweepConfig(row, seed++);
        SCOPED_TRACE(::testing::Message() << row << " seed " << config.wire.seed
                                          << " power cut after message " << cutAfter);
        const Outcome cut = runOnce({}, cutAfter, config, sweepTimings());
        if (completed(cut.calls)) {
            EXPECT_TRUE(cut.ended) << "completed without the end request reaching the device";
            EXPECT_TRUE(tally.add(cut.calls, cut.flash, cut.counters))
                << "a completed cut run left a wrong flash or ended too early";
            continue;
        }
        const Outcome recovered = runOnce(cut.flash, 0, config, sweepTimings());
        EXPECT_TRUE(tally.add(recovered.calls, recovered.flash, recovered.counters))
            << (completed(recovered.calls) ? "recovery completed wrongly"
                                           : "recovery ended without a word");
        if (completed(recovered.calls)) continue;
        const Outcome last = runOnce(recovered.flash, 0);
        EXPECT_TRUE(completed(last.calls) && last.flash == exactFlash())
            << "a healthy device did not recover";
    }
    tally.print("interruption sweep on faulty devices");
    EXPECT_EQ(tally.silent, 0);
}

}  // namespace
}  // namespace q4m::sim::test
