// Whole runs that read the flash back before the update ends, on the virtual
// clock: a device that took every block, one that lost a block once or for
// good, devices that do not answer read-back, and boot rows left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "engine/commands.h"
#include "engine/flash_plan.h"
#include "tests/sim/update_bench.h"

namespace q4m::sim::test {
namespace {

using Verification = engine::RunResult::Verification;
using Kind = engine::RunResult::Kind;

// The first read of the main image's region answered with a bad CRC, the
// first `times` times it is asked.
template <int times>
void damageFirstRead(SimConfig& c) {
    c.script = [asked = 0](std::span<const std::uint8_t> m) mutable {
        const Bytes message(m.begin(), m.end());
        if (isRead(message) && engine::getSeptet32(&m[6]) == 0x23000 && asked++ < times)
            return Scripted{Scripted::Kind::DamagedRead};
        return Scripted{};
    };
}

struct Case {
    const char* name;
    void (*configure)(SimConfig&);
    Kind kind = Kind::Completed;
    Verification verification = Verification::Verified;
    std::size_t reads = 185;    // of the written flash: 29 + 35 + 120 + 1 blocks
    bool plainMessages = true;  // the plain run's messages are all there is besides reads
    int resent = 0;  // requests sent again: a region written again is its erase and blocks
    engine::StringId failure = engine::StringId::TransferError;
    std::optional<std::uint32_t> failedAt = {};
    engine::Ms verifyRead = engine::DefaultTimings.verifyRead;
};

const Case Cases[] = {
    {.name = "clean", .configure = [](SimConfig&) {}},
    // The first block of the main image is lost: its region (row 2's erase,
    // row 3's 29 blocks) goes again and is read again.
    {.name = "lost once",
     .configure = [](SimConfig& c) { c.wire.loseWrite = 1; },
     .reads = 1 + 185,
     .resent = 1 + 29},
    {.name = "lost for good",
     .configure =
         [](SimConfig& c) {
             c.wire.loseWrite = 1;
             c.wire.loseWriteStuck = true;
         },
     .kind = Kind::Failed,
     .verification = Verification::NotAsked,
     .resent = 1 + 29,
     .failure = engine::StringId::VerifyFailed,
     .failedAt = firstWrittenByte(0x23000, static_cast<int>(engine::MainImageId))},
    {.name = "a read damaged once", .configure = damageFirstRead<1>, .reads = 1 + 185},
    {.name = "a read damaged every time",
     .configure = damageFirstRead<1000>,
     .kind = Kind::Failed,
     .verification = Verification::NotAsked},
    // A device that has answered no read of the kind is asked twice before
    // it counts as one that never will; a refusal or another length tells at once.
    {.name = "reads unanswered",
     .configure = [](SimConfig& c) { c.device.readSupport = ReadSupport::StampOnlySilent; },
     .verification = Verification::NotVerified,
     .reads = 2},
    {.name = "reads refused",
     .configure = [](SimConfig& c) { c.device.readSupport = ReadSupport::StampOnlyError; },
     .verification = Verification::NotVerified,
     .reads = 1},
    {.name = "reads of four bytes",
     .configure = [](SimConfig& c) { c.device.readSupport = ReadSupport::FourBytes; },
     .verification = Verification::NotVerified,
     .reads = 1},
    // Every answer 200 ms on its way, every read given up at 100 ms: each is
    // asked again, and the late answer to the first ask serves the second
    // (the boot stamp's read too, hence other messages than the plain run's).
    {.name = "reads answered late",
     .configure = [](SimConfig& c) { c.device.latency = std::chrono::milliseconds(200); },
     .reads = 2 * 185,
     .plainMessages = false,
     .verifyRead = std::chrono::milliseconds(100)},
};

TEST(VerifyRun, EachDeviceEndsAsItsFlashAndReadsAllow) {
    // The messages of a run without reading back, to hold the others against.
    Bench plain(SimConfig{});
    plain.engine.prove = false;
    ASSERT_TRUE(completed(plain.run()));
    const auto plainSent = sent(plain.sim);

    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        SimConfig config;
        c.configure(config);
        auto timings = fastTimings(std::chrono::milliseconds(1000));
        timings.verifyRead = c.verifyRead;
        Bench bench(config, timings);
        bench.engine.verify = true;
        const auto calls = bench.run();
        const auto& result = bench.engine.result;

        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(completed(calls), c.kind == Kind::Completed)
            << "never completed with a difference";
        EXPECT_EQ(result.verification, c.verification);
        EXPECT_EQ(result.resent, c.resent);
        EXPECT_EQ(result.failedAt, c.failedAt);
        if (c.kind == Kind::Failed) {
            EXPECT_EQ(result.text, c.failure);
            EXPECT_TRUE(reported(calls));
            EXPECT_TRUE(bench.sim.updating()) << "no EndUpdateRequest after a difference";
            continue;
        }
        EXPECT_TRUE(bench.sim.flashCopy() == exactFlash());
        EXPECT_FALSE(bench.sim.updating()) << "the EndUpdateRequest was acknowledged";
        EXPECT_EQ(bench.sim.counters().endWhileBusy, 0);

        // Beyond the plain run's messages (and those of a region written
        // again), only reads, and those after the last block write.
        auto messages = sent(bench.sim);
        const auto isVerifyRead = [](const Bytes& m) {
            return isRead(m) && !isStampRead(readsOf({m}).front());
        };
        const auto firstRead = std::find_if(messages.begin(), messages.end(), isVerifyRead);
        auto reads = readsOf(std::vector<Bytes>(firstRead, messages.end()));
        std::erase_if(reads, isStampRead);  // the boot-stamp check
        if (c.resent == 0 && c.plainMessages) {
            EXPECT_TRUE(std::none_of(firstRead, messages.end(), [](const Bytes& m) {
                return m[4] == static_cast<std::uint8_t>(engine::Command::WriteBlock);
            }));
            std::erase_if(messages, isVerifyRead);
            EXPECT_TRUE(messages == plainSent);
        }
        ASSERT_EQ(reads.size(), c.reads);
        EXPECT_EQ(reads[0].address, 0x23000u);
        EXPECT_TRUE(std::all_of(reads.begin(), reads.end(), [](const Read& r) {
            return r.length == 4096 || r.address == 0xB7000 /* the app image's last */;
        }));
    }
}

// The boot rows left out are read back too: their stamp alone is no proof.
TEST(VerifyRun, BootRowsLeftOutAreReadToo) {
    SimConfig config;
    config.device.bootStamp = "1.00";
    Bench bench(config);
    bench.engine.verify = true;
    ASSERT_TRUE(completed(bench.run()));
    EXPECT_EQ(bench.engine.result.bootRowsSkipped, true);
    EXPECT_EQ(bench.engine.result.verification, Verification::Verified);
    auto reads = readsOf(sent(bench.sim));
    std::erase_if(reads, isStampRead);  // the boot-stamp check
    EXPECT_EQ(reads.size(), 29u + 35 + 120 + 1);
    EXPECT_EQ(bench.sim.counters().erases, 3) << "the boot image was in place";
}

// An erase that spans two write rows: writing the second again erases the
// first too, so both go again, and both are read again.
TEST(VerifyRun, WritingARegionAgainRewritesEveryRowItsEraseTakes) {
    using engine::StepKind;
    constexpr std::array<engine::FlashStep, 3> plan{{
        {StepKind::Erase, 0x23000, 0x2000, 0},
        {StepKind::Write, 0x23000, 0, engine::SectorImageId},
        {StepKind::Write, 0x24000, 0, engine::SectorImageId},
    }};
    SimConfig config;
    config.startUpdating = true;
    config.wire.loseWrite = 2;  // the block at 0x24000
    Bench bench(config);
    bench.engine.commands.setActiveIdentity(config.device.identity);
    bench.engine.verify = true;
    ASSERT_EQ(engine::runFlashPlan(bench.engine, plan), 0);
    EXPECT_EQ(bench.engine.result.verification, Verification::Verified);
    EXPECT_EQ(bench.engine.result.resent, 3);  // the erase and both blocks
    const Bytes sector = imageBytes(static_cast<int>(engine::SectorImageId));
    const Bytes flash = bench.sim.flashCopy();
    EXPECT_TRUE(slice(flash, 0x23000, 0x24000) == sector);
    EXPECT_TRUE(slice(flash, 0x24000, 0x25000) == sector);
    auto reads = readsOf(sent(bench.sim));
    std::erase_if(reads, isStampRead);
    EXPECT_EQ(reads.size(), 2u + 2u) << "both rows, then both again";
}

}  // namespace
}  // namespace q4m::sim::test
