// Two faults, each placed on one request of a whole run: every ordered pair of
// fault kinds, at seeded places among everything the host sends (the
// handshake, begin, the boot stamp read, erases, blocks, reads, end), often on
// neighbouring requests. The device starts from old firmware, so that an
// erase it never saw leaves wrong data under the new blocks; a third of the
// devices program and erase slowly, so that answers queue behind the work.
// Each run must end either completed with the flash the plan leaves, or with
// an error box.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "engine/device.h"
#include "tests/sim/sweep_rows.h"
#include "tests/support/sweep_stride.h"

namespace q4m::sim::test {
namespace {

using Kind = Scripted::Kind;

struct Fault {
    const char* name;
    Kind kind;
};
constexpr Fault Faults[] = {
    {"lost on its way in", Kind::LostInbound},   {"reply lost", Kind::DropReply},
    {"status twice", Kind::DuplicateNow},        {"status twice, copy late", Kind::DuplicateLate},
    {"previous repeated", Kind::RepeatPrevious}, {"refused", Kind::Refuse},
};
constexpr int FaultKinds = static_cast<int>(std::size(Faults));
constexpr int Pairs = FaultKinds * FaultKinds;
// Seeded places per ordered pair of faults.
constexpr int PlacesPerPair = 80;
// The cases in shards of their own test, which the test runner spreads over
// the cores: shard k takes the cases n with n % Shards == k.
constexpr int Shards = 4;

// The old firmware: a seeded pattern over the whole flash. When keepBoot the
// boot region holds the boot image already, stamp and all (the update then
// leaves the boot rows out); otherwise its stamp differs from the image's.
Bytes oldFlash(std::mt19937_64& random, bool keepBoot) {
    // xorshift64* from one draw: a megabyte of it costs little beside a run.
    Bytes flash(DeviceSimulator::FlashSize);
    std::uint64_t state = random() | 1;
    for (std::size_t i = 0; i < flash.size(); i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
        std::memcpy(&flash[i], &word, 8);
    }
    const Bytes boot = imageBytes(142);
    std::uint8_t* stamp = &flash[engine::BootStampAddress];
    const std::uint8_t* bootStamp = &boot[engine::BootStampAddress];
    if (keepBoot) std::copy(boot.begin(), boot.end(), flash.begin());
    if (!keepBoot && std::memcmp(stamp, bootStamp, 4) == 0) stamp[0] ^= 0x01;
    return flash;
}

// What the plan leaves on that flash: its rows in order, the boot rows (those
// at address 0) only when the boot region is rewritten.
Bytes plannedFlash(Bytes flash, bool keepBoot) {
    for (const auto& row : engine::FlashPlan) {
        if (keepBoot && row.address == 0) continue;
        if (row.kind == engine::StepKind::Erase) {
            std::fill_n(flash.begin() + row.address, row.size, FlashMemory::Erased);
            continue;
        }
        Bytes image = imageBytes(static_cast<int>(row.imageId));
        if (row.size != 0) image.resize(std::min<std::size_t>(image.size(), row.size));
        std::copy(image.begin(), image.end(), flash.begin() + row.address);
    }
    return flash;
}

// Requests the host sends in a run without faults: where the places are drawn.
int requestsOfACleanRun(bool keepBoot) {
    static const std::array<int, 2> counts = [] {
        std::array<int, 2> n{};
        for (bool keep : {false, true}) {
            std::mt19937_64 random(1);
            SimConfig config;
            config.recordTranscript = false;
            Bench bench(config, sweepTimings());
            bench.sim.setFlash(oldFlash(random, keep));
            EXPECT_TRUE(completed(bench.run()));
            n[keep] = bench.sim.counters().requestsHandled;
        }
        return n;
    }();
    return counts[keepBoot];
}

std::string describe(const RequestInfo& r) {
    if (r.kind == RequestKind::Other) return "not reached";
    static const char* const names[] = {"identity", "begin", "read", "erase", "write", "end"};
    char text[64];
    std::snprintf(text, sizeof text, "%s 0x%05X", names[static_cast<int>(r.kind)], r.address);
    return text;
}

struct Placed {
    int at = 0;  // the request's number in the run, from 1
    Scripted fault;
    RequestInfo request{};  // filled when the host sends it
};

class PairSweep : public ::testing::TestWithParam<int> {};

TEST_P(PairSweep, EveryRunEndsCompletedWithThePlannedFlashOrReported) {
    const int stride = q4m::test::sweepStride();
    Tally tally;
    std::array<int, Pairs> silentByPair{}, runsByPair{};
    int cases = 0, shown = 0;
    for (int n = 0; n < Pairs * PlacesPerPair; ++n) {
        if (n % Shards != GetParam() || (n / Shards) % stride != 0) continue;
        ++cases;
        const int first = (n / FaultKinds) % FaultKinds, second = n % FaultKinds;
        const std::uint64_t seed = 7000 + static_cast<unsigned>(n);
        std::mt19937_64 random(seed);
        const bool keepBoot = random() % 4 == 0;
        const Bytes old = oldFlash(random, keepBoot);

        // Two places, often neighbours: a fault's trouble shows most where the
        // next request's answer can be taken for its own.
        const int requests = requestsOfACleanRun(keepBoot);
        std::array<Placed, 2> placed;
        placed[0].at = 1 + static_cast<int>(random() % static_cast<unsigned>(requests - 1));
        const bool neighbours = random() % 2 == 0;
        const int room =
            neighbours ? std::min(requests - placed[0].at, 3) : requests - placed[0].at;
        placed[1].at = placed[0].at + 1 + static_cast<int>(random() % static_cast<unsigned>(room));
        for (int i = 0; i < 2; ++i) {
            placed[i].fault.kind = Faults[i == 0 ? first : second].kind;
            placed[i].fault.delay = blockLimits(random() % 2 ? 0.3 : 1.5);
        }

        SimConfig config;
        config.wire.seed = seed;
        config.recordTranscript = false;
        // Some devices program and erase slowly: answers queue behind the work.
        const bool slow = random() % 3 == 0;
        if (slow) {
            config.device.blockProgramTime = blockLimits(0.2);
            config.device.eraseTime = blockLimits(0.5);
        }
        // The device never talks unasked, so the host has nothing to answer:
        // every message it sends is a request.
        int sent = 0;
        config.script = [&](std::span<const std::uint8_t> m) {
            ++sent;
            for (auto& p : placed) {
                if (p.at != sent) continue;
                p.request = describeRequest(m);
                return p.fault;
            }
            return Scripted{};
        };
        Bench bench(config, sweepTimings());
        bench.sim.setFlash(old);
        const auto calls = bench.run();
        const Bytes flash = bench.sim.flashCopy();
        const SimCounters counters = bench.sim.counters();
        const int pair = first * FaultKinds + second;
        ++runsByPair[pair];
        if (tally.add(calls, flash, counters, plannedFlash(old, keepBoot))) continue;
        ++silentByPair[pair];
        if (shown++ >= 5) continue;  // the first few tell the story
        ADD_FAILURE() << (!completed(calls)           ? "ended without a word"
                          : counters.endWhileBusy > 0 ? "completed before the device was done"
                                                      : "completed with a wrong flash")
                      << ": " << Faults[first].name << " at request " << placed[0].at << " ("
                      << describe(placed[0].request) << "), then " << Faults[second].name
                      << " at request " << placed[1].at << " (" << describe(placed[1].request)
                      << "); seed " << seed << (keepBoot ? ", boot rows left out" : "")
                      << (slow ? ", slow flash" : "");
    }
    std::printf("pair sweep, shard %d of %d: %d of %d cases\n", GetParam() + 1, Shards, cases,
                Pairs * PlacesPerPair);
    tally.print("pair sweep");
    for (int pair = 0; pair < Pairs; ++pair) {
        if (silentByPair[pair] == 0) continue;
        std::printf("  %s, then %s: %d silent failures in %d runs\n",
                    Faults[pair / FaultKinds].name, Faults[pair % FaultKinds].name,
                    silentByPair[pair], runsByPair[pair]);
    }
    EXPECT_EQ(tally.silent, 0);
    EXPECT_GT(tally.exact, 0);
    EXPECT_GT(tally.reported, 0);
}

INSTANTIATE_TEST_SUITE_P(PairSweep, PairSweep, ::testing::Range(0, Shards));

}  // namespace
}  // namespace q4m::sim::test
