// Whole update runs of the real engine against the simulator: the flash map
// afterwards, with and without faults, and across a power cut.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/flash_plan.h"
#include "engine/images.h"
#include "sim/device_messages.h"
#include "tests/sim/update_bench.h"

namespace q4m::sim::test {
namespace {

TEST(DeviceSimulatorUpdateRun, CleanRunWritesTheFlashMap) {
    Bench bench(SimConfig{});  // boot stamp "0.90": the boot region is rewritten
    const auto calls = bench.run();
    ASSERT_TRUE(completed(calls)) << ::testing::PrintToString(calls);
    expectUpdatedFlash(bench.sim.flashCopy(), true);
    const auto counters = bench.sim.counters();
    EXPECT_EQ(counters.erases, 4);
    EXPECT_EQ(counters.blocksWritten, 29 + 35 + 120 + 1);
    EXPECT_EQ(counters.blocksOverUnerased, 0);
    EXPECT_FALSE(bench.sim.updating());
    // The run's figures, as summaries and the history show them.
    const auto& result = bench.engine.result;
    EXPECT_EQ(result.identity, (engine::DeviceIdentity{0x3C, 0x00, 0x02, 0x00}));
    EXPECT_EQ(result.bootRowsSkipped, false);
    EXPECT_EQ(result.resent, 0);
    // On the virtual clock: at least the pause the device gets after its begin.
    EXPECT_GE(result.duration, bench.engine.timings.beginPause);
}

// The product's arrangement: the worker, a dispatcher polling every
// millisecond on a thread of its own, the real clock. Limits no healthy
// device comes near, so only a fault of the threads can fail it.
TEST(DeviceSimulatorUpdateRun, CleanRunOnRealThreadsWritesTheFlashMap) {
    Bench bench(SimConfig{}, patientTimings(), Bench::Drive::Threads);
    const auto calls = bench.run();
    ASSERT_TRUE(completed(calls)) << ::testing::PrintToString(calls);
    EXPECT_TRUE(bench.sim.flashCopy() == exactFlash());
    EXPECT_EQ(bench.sim.counters().endWhileBusy, 0);
}

// The whole run's progress: never back on a clean run, ending at every byte
// written, without the boot image when its rows are left out.
TEST(DeviceSimulatorUpdateRun, OverallProgressCoversTheBytesWritten) {
    auto imageBytes = [](std::uint32_t id) {
        return engine::findImage(static_cast<int>(id))->size;
    };
    const long long all = imageBytes(engine::MainImageId) + imageBytes(engine::BootImageId) +
                          imageBytes(engine::AppImageId) + imageBytes(engine::SectorImageId);
    for (const bool keepBoot : {false, true}) {
        SimConfig config;
        if (keepBoot) config.device.bootStamp = "1.00";
        Bench bench(config);
        if (keepBoot) bench.sim.writeBootStamp("1.00");
        ASSERT_TRUE(completed(bench.run()));
        const auto overall = bench.host.recorder().overall();
        ASSERT_FALSE(overall.empty());
        const long long total = keepBoot ? all - imageBytes(engine::BootImageId) : all;
        for (std::size_t i = 0; i < overall.size(); ++i) {
            EXPECT_EQ(overall[i].second, total);
            if (i > 0) {
                EXPECT_GE(overall[i].first, overall[i - 1].first);
            }
        }
        EXPECT_EQ(overall.back().first, total) << "boot rows kept: " << keepBoot;
    }
}

// A matching stamp leaves the boot rows out; the landing proof still reads
// the boot region, and one that does not hold the boot image its stamp names
// (a run cut short, confirmations that were not what they seemed) is written.
TEST(DeviceSimulatorUpdateRun, MatchingBootStampLeavesOnlyAWholeBootRegionAlone) {
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "boot image in place" : "only its stamp");
        SimConfig config;
        config.device.bootStamp = "1.00";
        Bench bench(config);
        if (!whole) {
            bench.sim.setFlash(Bytes(DeviceSimulator::FlashSize, 0x00));
            bench.sim.writeBootStamp("1.00");
        }
        const auto oldBoot = slice(bench.sim.flashCopy(), 0, 0x23000);
        ASSERT_TRUE(completed(bench.run()));
        expectUpdatedFlash(bench.sim.flashCopy(), !whole, oldBoot);
        EXPECT_EQ(bench.sim.counters().erases, whole ? 3 : 4);
        EXPECT_EQ(bench.engine.result.bootRowsSkipped, true);
        EXPECT_EQ(bench.engine.result.proof, engine::RunResult::Proof::Proven);
    }
}

TEST(DeviceSimulatorUpdateRun, FaultyDeviceStillEndsWithTheRightFlash) {
    SimConfig config;
    config.wire.dropProbability = 0.03;
    config.wire.corruptProbability = 0.05;
    config.wire.errorProbability = 0.05;
    config.wire.chatter = true;
    config.wire.chatterRate = 0.1;
    config.wire.seed = 20261211;
    Bench bench(config);
    const auto calls = bench.run();
    ASSERT_TRUE(completed(calls)) << ::testing::PrintToString(calls);
    expectUpdatedFlash(bench.sim.flashCopy(), true);
    const auto counters = bench.sim.counters();
    EXPECT_GT(counters.repliesDropped, 0);
    EXPECT_GT(counters.crcFailures, 0);
    EXPECT_GT(counters.injectedErrors, 0);
    EXPECT_GT(counters.chatterSent, 0);
    // Every erase and block request beyond one each was a re-send.
    int requests = 0;
    for (const auto& entry : bench.sim.transcript()) {
        const auto kind = describeRequest(entry.bytes).kind;
        if (entry.direction == TranscriptEntry::Direction::ToDevice &&
            (kind == RequestKind::Erase || kind == RequestKind::Write))
            ++requests;
    }
    EXPECT_GT(bench.engine.result.resent, 0);
    EXPECT_EQ(bench.engine.result.resent, requests - (29 + 35 + 120 + 1) - 4);
}

TEST(DeviceSimulatorUpdateRun, NormalModeRefusesTheUpdate) {
    SimConfig config;
    config.device.updateMode = false;
    Bench bench(config);
    const auto calls = bench.run();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "error:106"), calls.end());
    EXPECT_EQ(bench.sim.counters().erases, 0);
}

// A power cut while the boot region is being rewritten: the run fails, the
// flash keeps the blocks written so far and no boot stamp (the erase took it),
// so a second run on the same flash rewrites the boot region and completes.
TEST(DeviceSimulatorUpdateRun, RunAfterAPowerCutCompletesTheFlash) {
    Bytes afterCut;
    {
        SimConfig config;
        // Identity, begin, read, 2 erases, 29 blocks, erase: message 36 is the
        // boot image's first block.
        config.wire.powerCutAfter = 60;
        Bench bench(config, fastTimings(50ms));
        const auto calls = bench.run();
        EXPECT_FALSE(completed(calls));
        EXPECT_NE(std::find(calls.begin(), calls.end(), "error:103"), calls.end());
        afterCut = bench.sim.flashCopy();
        // The boot region holds the image up to a block boundary, then erased bytes.
        const auto boot = imageBytes(142);
        const auto firstDiff = std::mismatch(boot.begin(), boot.end(), afterCut.begin()).first;
        const auto written = static_cast<std::uint32_t>(firstDiff - boot.begin()) / 0x1000 * 0x1000;
        EXPECT_GT(written, 0u);
        const auto unwritten = slice(afterCut, written, 0x23000);
        EXPECT_TRUE(
            std::all_of(unwritten.begin(), unwritten.end(), [](auto b) { return b == 0xFF; }));
    }
    SimConfig config;
    Bench bench(config);
    bench.sim.setFlash(afterCut);
    ASSERT_TRUE(completed(bench.run()));
    expectUpdatedFlash(bench.sim.flashCopy(), true);
}

// A device slower than the block time limit: every confirmation comes late.
// A late confirmation must answer the block it belongs to, never a later one
// the device refused, so the written flash is exact whenever a write succeeds.
TEST(DeviceSimulatorUpdateRun, LateConfirmationsNeverConfirmAnotherBlock) {
    SimConfig config;
    config.device.latency = 60ms;
    config.wire.corruptProbability = 0.3;
    config.wire.seed = 7;
    engine::Timings timings = fastTimings(20ms);
    timings.retryPause = 100ms;
    Bench bench(config, timings);
    bench.engine.commands.setActiveIdentity(config.device.identity);
    bench.engine.reply.resetEvent();
    bench.engine.commands.sendBeginUpdate();
    ASSERT_TRUE(bench.engine.reply.wait(5s));

    constexpr std::uint32_t Length = 6 * 0x1000;
    const engine::FlashStep plan[] = {{engine::StepKind::Erase, 0x23000, 0x1D000, 0},
                                      {engine::StepKind::Write, 0x23000, Length, 133}};
    ASSERT_EQ(engine::runFlashPlan(bench.engine, plan), 0)
        << ::testing::PrintToString(bench.host.recorder().calls());
    EXPECT_EQ(slice(bench.sim.flashCopy(), 0x23000, 0x23000 + Length),
              slice(imageBytes(133), 0, Length));
    EXPECT_GT(bench.sim.counters().crcFailures, 0);
}

}  // namespace
}  // namespace q4m::sim::test
