// Whole updates against a device that loses, damages, refuses or delays
// messages on any request, loses requests on their way in, talks unasked,
// sends statuses twice or again, echoes the host, programs and erases slowly,
// answers reads ahead of that work or answers only the boot stamp read, at
// rates from rare to every other message. Each run must end either with
// success, the exact flash and every block answered before the end, or with
// an error box after which a recovery run restores the exact flash.
#include <gtest/gtest.h>

#include "tests/sim/sweep_rows.h"
#include "tests/support/sweep_stride.h"

namespace q4m::sim::test {
namespace {

// Lost, damaged, refused, late and unasked-for messages together.
FaultRow everythingAtOnce(const char* name) {
    FaultRow row{name};
    row.wire.dropProbability = row.wire.corruptProbability = row.wire.errorProbability = 0.05;
    row.wire.lateProbability = 0.1;
    row.wire.lateDelay = blockLimits(1.5);
    row.wire.chatter = true;
    row.wire.duplicateProbability = 0.1;
    row.wire.duplicateDelay = blockLimits(0.3);
    row.wire.repeatPreviousProbability = 0.05;
    return row;
}

std::vector<FaultRow> cases() {
    std::vector<FaultRow> table;
    for (double rate : {0.05, 0.20, 0.50}) {
        FaultRow loss{"loss"}, damage{"damage"}, errors{"error replies"};
        loss.wire.dropProbability = rate;
        damage.wire.corruptProbability = rate;
        errors.wire.errorProbability = rate;
        table.insert(table.end(), {loss, damage, errors});
    }
    // Late replies just before, at and past the block limit, and past every limit.
    for (double factor : {0.9, 1.0, 1.1, 1.5, 2.5}) {
        FaultRow late{"late"};
        late.wire.lateProbability = 0.1;
        late.wire.lateDelay = blockLimits(factor);
        table.push_back(late);
    }
    FaultRow lateAndLost{"late and lost"}, chatter{"chatter"},
        chatterAndFaults{"chatter with faults"};
    lateAndLost.wire.dropProbability = lateAndLost.wire.errorProbability = 0.05;
    lateAndLost.wire.lateProbability = 0.1;
    lateAndLost.wire.lateDelay = blockLimits(1.2);
    chatter.wire.chatter = true;
    chatterAndFaults.wire = lateAndLost.wire;
    chatterAndFaults.wire.corruptProbability = chatterAndFaults.wire.lateProbability = 0.05;
    chatterAndFaults.wire.chatter = true;
    table.insert(table.end(), {lateAndLost, chatter, chatterAndFaults});
    // Requests lost on their way in, alone and with lost replies.
    for (double rate : {0.05, 0.20}) {
        FaultRow lost{"requests lost"};
        lost.wire.dropRequestProbability = rate;
        table.push_back(lost);
    }
    FaultRow bothWays{"requests and replies lost"};
    bothWays.wire.dropProbability = bothWays.wire.dropRequestProbability = 0.05;
    table.push_back(bothWays);
    for (const auto& rows : {readRows(), copyRows(), readsFirstRows()})
        table.insert(table.end(), rows.begin(), rows.end());
    // Reading the flash back through the same faults: the reads are counted
    // like every other request, and one that is lost ends the reading only.
    FaultRow all = everythingAtOnce("verify, everything at once");
    FaultRow copies{"verify, statuses twice and again"},
        stampOnly{"verify, reads of the stamp only, late"};
    copies.wire.duplicateProbability = 0.2;
    copies.wire.duplicateDelay = blockLimits(0.3);
    copies.wire.repeatPreviousProbability = 0.1;
    copies.wire.faultScope = FaultScope::Recoverable;
    stampOnly.wire.lateProbability = 0.1;
    stampOnly.wire.lateDelay = blockLimits(1.5);
    stampOnly.device.readSupport = ReadSupport::StampOnlySilent;
    for (FaultRow row : {all, copies, stampOnly}) {
        row.verify = true;
        table.push_back(row);
    }
    return table;
}

TEST(FaultSweep, EveryRunEndsExactOrReportedAndRecoverable) {
    constexpr int SeedsPerCase = 4;
    Tally tally;
    int recoveries = 0;
    std::uint64_t seed = 1400;
    const int stride = q4m::test::sweepStride();
    int index = 0;
    for (const FaultRow& c : cases()) {
        for (int i = 0; i < SeedsPerCase; ++i, ++seed) {
            if (index++ % stride != 0) continue;
            SCOPED_TRACE(::testing::Message() << c << " seed " << seed);
            Bytes flash;
            std::vector<std::string> calls;
            SimCounters counters;
            {
                Bench bench(sweepConfig(c, seed), sweepTimings());
                bench.engine.verify = c.verify;
                calls = bench.run();
                if (c.verify && completed(calls)) {
                    EXPECT_NE(bench.engine.result.verification,
                              engine::RunResult::Verification::NotAsked);
                }
                flash = bench.sim.flashCopy();
                counters = bench.sim.counters();
            }
            EXPECT_TRUE(tally.add(calls, flash, counters))
                << (!completed(calls)           ? "ended without a word"
                    : counters.endWhileBusy > 0 ? "completed before the device was done"
                                                : "completed with a wrong flash");
            if (completed(calls)) continue;

            // The recovery: the same device, now well behaved, from the flash
            // the failed run left.
            SimConfig healthy;
            healthy.recordTranscript = false;
            Bench bench(healthy, fastTimings(std::chrono::seconds(1)));
            bench.sim.setFlash(flash);
            const auto recovery = bench.run();
            ++recoveries;
            EXPECT_TRUE(completed(recovery)) << ::testing::PrintToString(recovery);
            EXPECT_TRUE(bench.sim.flashCopy() == exactFlash()) << "recovery left a wrong flash";
        }
    }
    tally.print("fault sweep");
    std::printf("fault sweep: %d recovery runs after reported failures\n", recoveries);
    EXPECT_EQ(tally.silent, 0);
    EXPECT_GT(tally.exact, 0);
    EXPECT_GT(tally.reported, 0);
}

// On the virtual clock a seed fixes a run: the same seed gives the same
// messages both ways at the same moments, and the same window calls.
TEST(FaultSweep, TheSameSeedGivesTheSameRunByteForByte) {
    FaultRow row = everythingAtOnce("everything at once");
    row.device.blockProgramTime = blockLimits(0.2);
    const auto trace = [&](std::uint64_t seed) {
        SimConfig config = sweepConfig(row, seed);
        config.recordTranscript = true;
        Bench bench(config, sweepTimings());
        std::string out;
        for (const auto& call : bench.run()) out += call + '\n';
        const auto start = bench.sim.transcript().front().time;
        for (const auto& e : bench.sim.transcript()) {
            out += std::to_string((e.time - start).count()) +
                   (e.direction == TranscriptEntry::Direction::ToDevice ? " > " : " < ") +
                   (e.lost ? "lost " : "");
            out.append(e.bytes.begin(), e.bytes.end());
            out += '\n';
        }
        return out;
    };
    const std::string first = trace(77);
    EXPECT_EQ(trace(77), first);
    EXPECT_NE(trace(78), first);  // and the seed does choose the run
}

}  // namespace
}  // namespace q4m::sim::test
