// The landing proof: before the update ends, a short read from every block
// shows that it is in the flash. Where it reads, what it repairs, and how a
// run ends when it cannot prove its blocks; on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "engine/flash_plan.h"
#include "engine/read_back.h"
#include "tests/sim/update_bench.h"

namespace q4m::sim::test {
namespace {

using Kind = engine::RunResult::Kind;
using Proof = engine::RunResult::Proof;

// Whatever a block holds instead of its image, some proof read sees it: a
// block never written (erased), one written over data that was never
// erased (old AND new, for a few kinds of old data), and one left as it was.
TEST(LandingProof, EveryBlockMissingOrWrittenOverOldDataShows) {
    std::size_t reads = 0, blocks = 0;
    for (const auto& row : engine::FlashPlan) {
        const auto image = engine::rowBytes(row);
        if (image.empty()) continue;
        const auto spans = engine::proofSpans(image);
        reads += spans.size();
        for (std::size_t start = 0; start < image.size(); start += engine::BlockSize, ++blocks) {
            const std::size_t end = std::min(image.size(), start + engine::BlockSize);
            const auto shown = [&](auto&& wrong) {
                return std::any_of(spans.begin(), spans.end(), [&](const engine::ReadSpan& s) {
                    for (std::size_t i = s.offset; i < s.offset + s.length; ++i)
                        if (i >= start && i < end && wrong(i) != image[i]) return true;
                    return false;
                });
            };
            SCOPED_TRACE(::testing::Message() << "image " << row.imageId << " block at " << start);
            EXPECT_TRUE(shown([](std::size_t) { return std::uint8_t{0xFF}; })) << "erased";
            for (const std::uint8_t seed : {0x00, 0x5A, 0xC3}) {
                const auto old = [&](std::size_t i) {
                    return static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 7));
                };
                EXPECT_TRUE(shown([&](std::size_t i) { return old(i); })) << "old data";
                EXPECT_TRUE(shown([&](std::size_t i) { return std::uint8_t(old(i) & image[i]); }))
                    << "written over old data";
            }
        }
    }
    // Most reads cover two blocks.
    EXPECT_LE(reads, blocks / 2 + 8);
    std::printf("landing proof: %zu reads for %zu blocks\n", reads, blocks);
}

// Reads of the answer the landing proof waits for, told apart by the first
// proof read (not the boot stamp's).
bool isProofRead(const Bytes& m) {
    return isRead(m) && !isStampRead(readsOf({m}).front());
}

struct Case {
    const char* name;
    void (*configure)(SimConfig&);
    Kind kind = Kind::Completed;
    Proof proof = Proof::Proven;
    int resent = 0;  // a region written again: its erase and blocks
    engine::StringId failure = engine::StringId::TransferError;
};

// The first proof read goes unanswered, the first `times` times it is asked.
template <int times>
void silenceFirstProofRead(SimConfig& c) {
    c.script = [asked = 0,
                first = std::optional<Bytes>()](std::span<const std::uint8_t> m) mutable {
        const Bytes message(m.begin(), m.end());
        if (!isProofRead(message)) return Scripted{};
        if (!first) first = message;
        if (message == *first && asked++ < times) return Scripted{Scripted::Kind::LostInbound};
        return Scripted{};
    };
}

const Case Cases[] = {
    {"clean", [](SimConfig&) {}},
    // The first block of the main image is acknowledged but not programmed:
    // its region (row 2's erase, row 3's 29 blocks) goes again.
    {"a block lost once", [](SimConfig& c) { c.wire.loseWrite = 1; }, Kind::Completed,
     Proof::Proven, 1 + 29},
    {"a block lost for good",
     [](SimConfig& c) {
         c.wire.loseWrite = 1;
         c.wire.loseWriteStuck = true;
     },
     Kind::Failed, Proof::Off, 1 + 29, engine::StringId::VerifyFailed},
    // A proof read whose answer is lost is asked again, not taken for a
    // device that cannot read.
    {"a proof read unanswered once", silenceFirstProofRead<1>},
    {"a proof read never answered", silenceFirstProofRead<1000>, Kind::Completed, Proof::NotProven},
    // Devices that know only the boot stamp's read: updated on their
    // statuses, and the run says that its blocks were not proven.
    {"reads unanswered", [](SimConfig& c) { c.device.readSupport = ReadSupport::StampOnlySilent; },
     Kind::Completed, Proof::NotProven},
    {"reads refused", [](SimConfig& c) { c.device.readSupport = ReadSupport::StampOnlyError; },
     Kind::Completed, Proof::NotProven},
    {"reads of four bytes", [](SimConfig& c) { c.device.readSupport = ReadSupport::FourBytes; },
     Kind::Completed, Proof::NotProven},
};

TEST(LandingProof, EachDeviceEndsAsItsFlashAndReadsAllow) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        SimConfig config;
        c.configure(config);
        Bench bench(config);
        const auto calls = bench.run();
        const auto& result = bench.engine.result;
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.proof, c.proof);
        EXPECT_EQ(result.resent, c.resent);
        if (c.kind == Kind::Failed) {
            EXPECT_EQ(result.text, c.failure);
            EXPECT_TRUE(reported(calls));
            EXPECT_TRUE(result.failedAt.has_value());
            EXPECT_TRUE(bench.sim.updating()) << "no EndUpdateRequest after a block missing";
            continue;
        }
        EXPECT_TRUE(completed(calls));
        EXPECT_TRUE(bench.sim.flashCopy() == exactFlash());
        EXPECT_FALSE(bench.sim.updating()) << "the EndUpdateRequest was acknowledged";
        EXPECT_EQ(bench.sim.counters().endWhileBusy, 0);
        // The proof reads go after the last block write and before the end.
        const auto messages = sent(bench.sim);
        const auto firstProof = std::find_if(messages.begin(), messages.end(), isProofRead);
        EXPECT_TRUE(std::none_of(firstProof, messages.end(),
                                 [](const Bytes& m) {
                                     return m[4] ==
                                            static_cast<std::uint8_t>(engine::Command::WriteBlock);
                                 }) ||
                    c.resent > 0);
        EXPECT_EQ(messages.back()[4], static_cast<std::uint8_t>(engine::Command::EndUpdate));
    }
}

// The boot stamp's read is asked again while unanswered or answered damaged,
// and decides on the answer that comes whole.
TEST(LandingProof, TheBootStampReadIsAskedAgain) {
    for (const auto kind : {Scripted::Kind::LostInbound, Scripted::Kind::DamagedRead}) {
        SCOPED_TRACE(static_cast<int>(kind));
        SimConfig config;
        config.device.bootStamp = "1.00";
        config.script = [kind, asked = 0](std::span<const std::uint8_t> m) mutable {
            const Bytes message(m.begin(), m.end());
            if (isRead(message) && isStampRead(readsOf({message}).front()) && asked++ == 0)
                return Scripted{kind};
            return Scripted{};
        };
        auto timings = fastTimings();
        timings.verifyRead = timings.bootStampRead / 5;  // asked again within the stamp's limit
        Bench bench(config, timings);
        ASSERT_TRUE(completed(bench.run()));
        EXPECT_EQ(bench.engine.result.bootRowsSkipped, true);
        auto reads = readsOf(sent(bench.sim));
        EXPECT_EQ(std::count_if(reads.begin(), reads.end(), isStampRead), 2);
        EXPECT_TRUE(bench.sim.flashCopy() == exactFlash());
    }
}

// A send the port refuses (the device unplugged, the link broken) ends the
// run at once with the step's text for a missing reply: no re-sends, no
// waiting out a limit. Product limits, on the virtual clock, where the run
// is the clean one up to the unplug.
TEST(LandingProof, ASendThatFailsEndsTheRunAtOnce) {
    Bench clean(SimConfig{}, engine::DefaultTimings);
    ASSERT_TRUE(completed(clean.run()));
    const auto messages = sent(clean.sim);
    struct Unplug {
        const char* name;
        engine::Command command;  // the request whose send fails first
        int nth;                  // which of its kind
        engine::StringId text;
    } cases[] = {
        {"a block", engine::Command::WriteBlock, 20, engine::StringId::TimeOutBlock},
        {"an erase", engine::Command::Erase, 2, engine::StringId::TimeOutErase},
        {"a proof read", engine::Command::Read, 5, engine::StringId::TimeOutBlock},
        {"the end", engine::Command::EndUpdate, 1, engine::StringId::TransferError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t failing = 0;
        for (int seen = 0; failing < messages.size(); ++failing)
            if (messages[failing][4] == static_cast<std::uint8_t>(c.command) && ++seen == c.nth)
                break;
        ASSERT_LT(failing, messages.size());
        Bench* bench = nullptr;
        std::optional<engine::Clock::time_point> unplugged;
        SimConfig config;
        config.script = [&, delivered = std::size_t{0}](std::span<const std::uint8_t>) mutable {
            // The last message that reaches the device: every send after it fails.
            if (++delivered == failing) {
                unplugged = bench->clock.now();
                bench->host.setRefuseSends(true);
            }
            return Scripted{};
        };
        Bench run(config, engine::DefaultTimings);
        bench = &run;
        const auto calls = run.run();
        ASSERT_TRUE(unplugged);
        EXPECT_EQ(run.engine.result.kind, Kind::Failed);
        EXPECT_EQ(run.engine.result.text, c.text);
        EXPECT_TRUE(reported(calls));
        EXPECT_EQ(sent(run.sim).size(), failing) << "nothing sent after the failed send";
        EXPECT_LT(run.clock.now() - *unplugged, std::chrono::seconds(1))
            << "the run waited for replies that could not come";
    }
}

}  // namespace
}  // namespace q4m::sim::test
