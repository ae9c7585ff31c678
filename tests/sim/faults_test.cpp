// The simulator's fault model: power cuts, lost, damaged and refused messages,
// copies and echoes, reads it does not offer, blocks still being programmed,
// reads that skip that queue, chatter, faults a script places on one request,
// and that one seed always gives the same behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "tests/sim/harness.h"

namespace q4m::sim::test {
namespace {

using namespace std::chrono_literals;

const Bytes Ack = status(Status::Ok);

Bytes block(std::uint8_t seed, std::size_t size = 64) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
    return b;
}

// An update in miniature: begin, erase, a few blocks, end.
std::vector<Bytes> miniUpdate(int blocks) {
    std::vector<Bytes> m = {identityRequest(), beginUpdate(), erase(0x40000, 0x10000)};
    for (int i = 0; i < blocks; ++i)
        m.push_back(writeBlock(0x40000 + 64 * static_cast<std::uint32_t>(i),
                               block(static_cast<std::uint8_t>(i))));
    m.push_back(endUpdate());
    return m;
}

// Power off after message n, for every n: the device acted on and answered
// exactly the first n messages, and the flash keeps just what they wrote.
TEST(DeviceSimulatorPowerCut, NthMessageIsTheLastOneActedOn) {
    const auto messages = miniUpdate(3);  // identity, begin, erase, 3 writes, end
    for (int n = 1; n <= static_cast<int>(messages.size()); ++n) {
        SCOPED_TRACE(n);
        SimConfig config;
        config.wire.powerCutAfter = n;
        Rig rig(config);
        rig.sim.setFlash(Bytes(DeviceSimulator::FlashSize, 0x00));
        for (const auto& m : messages) rig.send(m);

        EXPECT_EQ(rig.received().size(), static_cast<std::size_t>(n));
        const auto counters = rig.sim.counters();
        EXPECT_TRUE(counters.powerCut);
        EXPECT_EQ(counters.messagesIgnored, static_cast<int>(messages.size()) - n);
        const auto flash = rig.sim.flashCopy();
        const bool erased = n >= 3;
        EXPECT_EQ(flash[0x4FFFF], erased ? 0xFF : 0x00);
        for (int i = 0; i < 3; ++i) {
            const auto at = flash.begin() + 0x40000 + 64 * i;
            const Bytes expected =
                n >= 4 + i ? block(static_cast<std::uint8_t>(i)) : Bytes(64, erased ? 0xFF : 0x00);
            EXPECT_EQ(Bytes(at, at + 64), expected) << "block " << i;
        }
        // What arrived after the cut is in the transcript, marked as never seen.
        const auto transcript = rig.sim.transcript();
        const auto lost = std::count_if(transcript.begin(), transcript.end(),
                                        [](const auto& e) { return e.lost; });
        EXPECT_EQ(lost, static_cast<long>(messages.size()) - n);
    }
}

TEST(DeviceSimulatorPowerCut, ZeroMeansNever) {
    Rig rig;
    for (const auto& m : miniUpdate(3)) rig.send(m);
    EXPECT_EQ(rig.received().size(), 7u);
    EXPECT_FALSE(rig.sim.counters().powerCut);
}

struct FaultCase {
    const char* name;
    SimConfig config;
    Bytes request;
    std::vector<Bytes> expected;
};

SimConfig faults(double drop, double corrupt, double error,
                 FaultScope scope = FaultScope::Recoverable) {
    SimConfig c;
    c.wire.dropProbability = drop;
    c.wire.corruptProbability = corrupt;
    c.wire.errorProbability = error;
    c.wire.faultScope = scope;
    return c;
}

// Certain faults, one request each: by default only the failures the updater
// recovers from are injected, so a run with faults can still complete.
TEST(DeviceSimulatorFaults, EachFaultHitsOnlyTheRequestsInItsScope) {
    const Bytes data = block(1);
    const Bytes injected = status(Status::Injected);
    const Bytes identityReply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3C, 0x00,
                                 0x02, 0x00, 0x31, 0x2E, 0x30, 0x30, 0xF7};
    const auto all = FaultScope::AllRequests;
    const std::vector<FaultCase> cases = {
        {"drop write", faults(1, 0, 0), writeBlock(0x40000, data), {}},
        {"drop erase is not recoverable", faults(1, 0, 0), erase(0x40000, 0x1000), {Ack}},
        {"drop identity is not recoverable", faults(1, 0, 0), identityRequest(), {identityReply}},
        {"drop end is not recoverable", faults(1, 0, 0), endUpdate(), {Ack}},
        {"drop erase, all requests", faults(1, 0, 0, all), erase(0x40000, 0x1000), {}},
        {"drop identity, all requests", faults(1, 0, 0, all), identityRequest(), {}},
        {"drop read, all requests", faults(1, 0, 0, all), readRequest(0, 4), {}},
        {"corrupt write",
         faults(0, 1, 0),
         writeBlock(0x40000, data),
         {status(Status::CrcMismatch)}},
        {"corrupt empty write",
         faults(0, 1, 0),
         writeBlock(0x40000, {}),
         {status(Status::CrcMismatch)}},
        {"corrupt leaves erase alone", faults(0, 1, 0), erase(0x40000, 0x1000), {Ack}},
        {"error write", faults(0, 0, 1), writeBlock(0x40000, data), {injected}},
        {"error erase", faults(0, 0, 1), erase(0x40000, 0x1000), {injected}},
        {"error end is not recoverable", faults(0, 0, 1), endUpdate(), {Ack}},
        {"error identity, all requests", faults(0, 0, 1, all), identityRequest(), {injected}},
        {"error read, all requests", faults(0, 0, 1, all), readRequest(0, 4), {injected}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Begin is outside the default scope, so the request meets an updating device.
        Rig rig(c.config);
        rig.sim.receive(beginUpdate());
        const auto before = rig.sim.flashCopy();
        EXPECT_EQ(rig.send(c.request), c.expected);
        // A refused or damaged write never reaches the flash.
        if (c.request[4] == 0x02 && !c.expected.empty() && c.expected[0] != Ack) {
            EXPECT_EQ(rig.sim.flashCopy(), before);
        }
    }
}

// Damage on the wire is caught by the CRC wherever it falls.
TEST(DeviceSimulatorFaults, EveryDamagedBlockFailsItsCrc) {
    auto config = faults(0, 1, 0);
    Rig rig(config);
    rig.send(beginUpdate());
    const auto before = rig.sim.flashCopy();
    for (std::size_t size : {1u, 6u, 7u, 8u, 100u, 4096u}) {
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(rig.send(writeBlock(0x40000, block(static_cast<std::uint8_t>(i), size))),
                      std::vector<Bytes>{status(Status::CrcMismatch)})
                << size << " bytes, attempt " << i;
    }
    EXPECT_EQ(rig.sim.counters().crcFailures, 300);
    EXPECT_EQ(rig.sim.counters().blocksCorrupted, 300);
    EXPECT_EQ(rig.sim.flashCopy(), before);
}

std::vector<std::tuple<TranscriptEntry::Direction, Bytes, bool>> withoutTimes(
    const std::vector<TranscriptEntry>& t) {
    std::vector<std::tuple<TranscriptEntry::Direction, Bytes, bool>> out;
    for (const auto& e : t) out.emplace_back(e.direction, e.bytes, e.lost);
    return out;
}

TEST(DeviceSimulatorFaults, SameSeedSameBehaviour) {
    auto config = faults(0.2, 0.2, 0.2);
    config.wire.chatter = true;
    const auto messages = miniUpdate(60);
    auto run = [&](std::uint64_t seed) {
        auto c = config;
        c.wire.seed = seed;
        Rig rig(c);
        for (const auto& m : messages) rig.send(m);
        return std::make_pair(withoutTimes(rig.sim.transcript()), rig.sim.counters());
    };
    const auto [first, counters] = run(7);
    const auto [second, unused] = run(7);
    EXPECT_EQ(first, second);
    // The run really was faulty, and a different seed really differs.
    EXPECT_GT(counters.repliesDropped, 0);
    EXPECT_GT(counters.blocksCorrupted, 0);
    EXPECT_GT(counters.injectedErrors, 0);
    EXPECT_GT(counters.chatterSent, 0);
    EXPECT_NE(run(8).first, first);
}

// Chatter uses its own random stream: switching it on changes no fault decision.
TEST(DeviceSimulatorFaults, ChatterLeavesTheFaultPatternAlone) {
    auto quiet = faults(0.3, 0.3, 0.3);
    auto chatty = quiet;
    chatty.wire.chatter = true;
    chatty.wire.chatterRate = 0.5;
    Rig a(quiet), b(chatty);
    for (const auto& m : miniUpdate(40)) {
        const auto ra = a.send(m);
        auto rb = b.send(m);
        std::erase_if(rb, [](const Bytes& r) {
            return std::any_of(AllChatterKinds.begin(), AllChatterKinds.end(),
                               [&](auto k) { return chatterMessage(k, Model) == r; });
        });
        EXPECT_EQ(ra, rb);
    }
    EXPECT_GT(b.sim.counters().chatterSent, 0);
}

// Three requests with three different answers, so that a repeat shows which
// status it repeats: a write before begin (refused), the boot stamp read (not a
// status), begin (accepted).
struct CopyCase {
    const char* name;
    SimConfig config;
    std::vector<std::vector<Bytes>> expected;  // what each request brings back
};

SimConfig copies(double duplicate, double repeat, bool echo) {
    SimConfig c;
    c.wire.duplicateProbability = duplicate;
    c.wire.repeatPreviousProbability = repeat;
    c.wire.echo = echo;
    c.device.bootStamp = "1.00";
    return c;
}

TEST(DeviceSimulatorCopies, EachCopyComesWhereItsFaultPutsIt) {
    const Bytes write = writeBlock(0x40000, block(1));
    const Bytes read = readRequest(0x22FFC, 4);
    const Bytes begin = beginUpdate();
    const Bytes stamp = readReply(Model, Bytes{'1', '.', '0', '0'});
    const Bytes refused = status(Status::NotBegun);
    auto lostAll = copies(1, 0, false);
    lostAll.wire.dropProbability = 1;
    lostAll.wire.faultScope = FaultScope::AllRequests;
    const std::vector<CopyCase> cases = {
        {"no copies", copies(0, 0, false), {{refused}, {stamp}, {Ack}}},
        // Statuses only: a ReadReply is never sent twice.
        {"duplicate", copies(1, 0, false), {{refused, refused}, {stamp}, {Ack, Ack}}},
        // The last status, not the last message, and nothing before the first.
        {"previous repeated", copies(0, 1, false), {{refused}, {refused, stamp}, {refused, Ack}}},
        {"echo", copies(0, 0, true), {{write, refused}, {read, stamp}, {begin, Ack}}},
        {"all three",
         copies(1, 1, true),
         {{write, refused, refused}, {read, refused, stamp}, {begin, refused, Ack, Ack}}},
        // The copy of a lost status is lost with it.
        {"duplicate of lost replies", lostAll, {{}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        EXPECT_EQ(rig.send(write), c.expected[0]);
        EXPECT_EQ(rig.send(read), c.expected[1]);
        EXPECT_EQ(rig.send(begin), c.expected[2]);
        const auto counters = rig.sim.counters();
        EXPECT_EQ(counters.duplicatesSent, c.config.wire.duplicateProbability > 0 ? 2 : 0);
        EXPECT_EQ(counters.previousRepeated, c.config.wire.repeatPreviousProbability > 0 ? 2 : 0);
        EXPECT_EQ(counters.echoes, c.config.wire.echo ? 3 : 0);
        EXPECT_EQ(counters.requestsHandled, 3);  // copies and echoes are no requests
    }
}

// The wire loops back whatever the host sends: its answers to chatter, its
// messages to a device that has lost its power, and ahead of an answer the
// device still holds back.
TEST(DeviceSimulatorCopies, EchoIsTheWiresAndPassesWhatTheDeviceHoldsBack) {
    // On a virtual clock: the held-back answer sets a timer instead of
    // starting a thread, so every echo leaves from send() itself.
    engine::VirtualClock clock;
    SimConfig config;
    config.virtualClock = &clock;
    config.wire.echo = true;
    config.wire.powerCutAfter = 3;
    config.device.blockProgramTime = std::chrono::hours(1);
    Rig rig(config);
    EXPECT_EQ(rig.send(Ack), std::vector<Bytes>{Ack});  // not a request: no answer
    EXPECT_EQ(rig.send(beginUpdate()), (std::vector<Bytes>{beginUpdate(), Ack}));
    const Bytes write = writeBlock(0x40000, block(1));
    EXPECT_EQ(rig.send(write), std::vector<Bytes>{write});  // its Ack waits for the programming
    EXPECT_EQ(rig.send(endUpdate()), std::vector<Bytes>{endUpdate()});  // after the cut
    const auto counters = rig.sim.counters();
    EXPECT_EQ(counters.echoes, 4);
    EXPECT_TRUE(counters.powerCut);
    EXPECT_EQ(counters.blocksWritten, 1);
}

// A device that knows only the boot stamp read answers it as any device does,
// and every other read its own way.
TEST(DeviceSimulatorReads, EachModeAnswersTheStampReadAndTreatsOthersItsWay) {
    Bytes pattern(DeviceSimulator::FlashSize);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
    auto from = [&](std::uint32_t address, std::uint32_t length) {
        return readReply(Model, std::span(pattern).subspan(address, length));
    };
    const std::vector<Bytes> reads = {
        readRequest(0x22FFC, 4),   // the stamp
        readRequest(0x22FFC, 1),   // part of it, as a fence reads
        readRequest(0x40000, 16),  // elsewhere
        readRequest(0x40000, 4),   // four bytes elsewhere
        readRequest(0xFFFFE, 1),   // four bytes from here leave the flash
    };
    const Bytes unsupported = status(Status::Unsupported);
    const Bytes outOfRange = status(Status::OutOfRange);
    struct Case {
        ReadSupport mode;
        std::vector<std::vector<Bytes>> expected;  // per read
        int unsupportedReads;
    };
    const std::vector<Case> cases = {
        {ReadSupport::Any,
         {{from(0x22FFC, 4)},
          {from(0x22FFC, 1)},
          {from(0x40000, 16)},
          {from(0x40000, 4)},
          {from(0xFFFFE, 1)}},
         0},
        {ReadSupport::StampOnlySilent, {{from(0x22FFC, 4)}, {}, {}, {}, {}}, 4},
        {ReadSupport::StampOnlyError,
         {{from(0x22FFC, 4)}, {unsupported}, {unsupported}, {unsupported}, {unsupported}},
         4},
        {ReadSupport::FourBytes,
         {{from(0x22FFC, 4)},
          {from(0x22FFC, 4)},
          {from(0x40000, 4)},
          {from(0x40000, 4)},
          {outOfRange}},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        SimConfig config;
        config.device.readSupport = c.mode;
        Rig rig(config);
        rig.sim.setFlash(pattern);
        for (std::size_t i = 0; i < reads.size(); ++i)
            EXPECT_EQ(rig.send(reads[i]), c.expected[i]) << "read " << i;
        EXPECT_EQ(rig.sim.counters().readsUnsupported, c.unsupportedReads);
    }
}

// An EndUpdateRequest that comes before the device has answered every block
// write and erase is counted, with the number of answers owed, whatever keeps
// them back. The delays are an hour: nothing leaves while the test looks.
TEST(DeviceSimulatorProgramming, EndWhileBusyCountsTheBlockWritesStillOwed) {
    constexpr auto Never = std::chrono::hours(1);
    struct Case {
        const char* name;
        SimConfig config;
        int endWhileBusy, maxQueuedAtEnd;
    };
    auto config = [](auto change) {
        SimConfig c;
        change(c);
        return c;
    };
    const std::vector<Case> cases = {
        {"answered at once", {}, 0, 0},
        {"programming", config([&](SimConfig& c) { c.device.blockProgramTime = Never; }), 1, 3},
        {"programming, answers lost on the way", config([&](SimConfig& c) {
             c.device.blockProgramTime = Never;
             c.wire.dropProbability = 1;
         }),
         1, 3},
        // The erase's answer is owed too, and the blocks' answers wait behind it.
        {"erasing", config([&](SimConfig& c) { c.device.eraseTime = Never; }), 1, 4},
        {"answers late", config([&](SimConfig& c) {
             c.wire.lateProbability = 1;
             c.wire.lateDelay = Never;
         }),
         1, 4},
        // A refused block is not programmed: its error leaves at once.
        {"blocks refused", config([&](SimConfig& c) {
             c.device.blockProgramTime = Never;
             c.wire.errorProbability = 1;
         }),
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        rig.send(beginUpdate());
        rig.send(erase(0x40000, 0x1000));
        for (std::uint8_t i = 0; i < 3; ++i) rig.send(writeBlock(0x40000 + 64 * i, block(i)));
        rig.send(endUpdate());
        const auto counters = rig.sim.counters();
        EXPECT_EQ(counters.endWhileBusy, c.endWhileBusy);
        EXPECT_EQ(counters.maxQueuedAtEnd, c.maxQueuedAtEnd);
    }
}

// The new faults follow the seed, each on a stream of its own: switching them
// on leaves every other fault decision of the seed as it was.
TEST(DeviceSimulatorFaults, CopiesFollowTheSeedAndLeaveTheOtherFaultsAlone) {
    auto base = faults(0.2, 0.2, 0.2);
    base.wire.lateProbability = 0.2;
    base.wire.lateDelay = 0ms;
    auto copying = base;
    copying.wire.duplicateProbability = 0.3;
    copying.wire.repeatPreviousProbability = 0.3;
    copying.device.readSupport = ReadSupport::StampOnlyError;
    copying.device.blockProgramTime = 1ms;
    copying.wire.echo = true;
    auto messages = miniUpdate(60);
    messages.insert(messages.end() - 1, {readRequest(0x22FFC, 4), readRequest(0x40000, 64)});
    // The device's messages: where an echo falls among the answers a block
    // holds back depends on the clock, so echoes are left out.
    auto run = [&](SimConfig c, std::uint64_t seed) {
        c.wire.seed = seed;
        Rig rig(c);
        for (const auto& m : messages) rig.send(m);
        EXPECT_TRUE(rig.sim.waitIdle(std::chrono::seconds(20)));
        auto device = rig.received();
        std::erase_if(device, [&](const Bytes& m) {
            return std::find(messages.begin(), messages.end(), m) != messages.end();
        });
        return std::make_tuple(device, rig.sim.counters(), rig.sim.flashCopy());
    };
    const auto [plain, plainCounters, plainFlash] = run(base, 7);
    const auto [copied, counters, flash] = run(copying, 7);
    EXPECT_EQ(counters.repliesDropped, plainCounters.repliesDropped);
    EXPECT_EQ(counters.blocksCorrupted, plainCounters.blocksCorrupted);
    EXPECT_EQ(counters.injectedErrors, plainCounters.injectedErrors);
    EXPECT_EQ(counters.repliesLate, plainCounters.repliesLate);
    EXPECT_EQ(flash, plainFlash);
    // Both kinds of copy happened, the same way for the same seed, another way for another.
    EXPECT_GT(counters.duplicatesSent, 0);
    EXPECT_GT(counters.previousRepeated, 0);
    EXPECT_EQ(std::get<0>(run(copying, 7)), copied);
    EXPECT_NE(std::get<0>(run(copying, 8)), copied);
}

// A request lost on its way in is as if it had never been sent: a device that
// loses some answers every other message exactly as one that was never sent
// them, with the same seed's other faults, and ends with the same flash. The
// fault scope picks what may be lost, as it does for lost replies.
TEST(DeviceSimulatorFaults, ALostRequestIsAsIfItHadNeverBeenSent) {
    std::vector<Bytes> messages;
    for (std::uint8_t i = 0; i < 40; ++i) {
        const std::uint32_t at = 0x40000 + 0x1000 * (i % 4);
        messages.insert(messages.end(),
                        {identityRequest(), beginUpdate(), erase(at, 0x1000),
                         writeBlock(at, block(i)), readRequest(at, 64), endUpdate()});
    }
    for (auto scope : {FaultScope::Recoverable, FaultScope::AllRequests}) {
        SCOPED_TRACE(static_cast<int>(scope));
        auto seen = faults(0.1, 0.1, 0.1, scope);
        seen.wire.lateProbability = 0.2;
        seen.wire.lateDelay = 0ms;
        seen.wire.duplicateProbability = 0.2;
        seen.wire.repeatPreviousProbability = 0.2;
        seen.wire.chatter = true;
        auto losing = seen;
        losing.wire.dropRequestProbability = 0.3;
        Rig a(losing), b(seen);
        // Old data under the erases, so that a lost one shows in the flash.
        a.sim.setFlash(Bytes(DeviceSimulator::FlashSize, 0x5A));
        b.sim.setFlash(Bytes(DeviceSimulator::FlashSize, 0x5A));
        std::set<RequestKind> lostKinds;
        for (const auto& m : messages) {
            const int before = a.sim.counters().requestsLost;
            const auto answers = a.send(m);
            if (a.sim.counters().requestsLost == before) {
                EXPECT_EQ(answers, b.send(m));
                continue;
            }
            EXPECT_TRUE(answers.empty());
            lostKinds.insert(describeRequest(m).kind);
        }
        EXPECT_EQ(a.sim.flashCopy(), b.sim.flashCopy());
        const auto counters = a.sim.counters();
        const auto transcript = a.sim.transcript();
        EXPECT_EQ(std::count_if(transcript.begin(), transcript.end(),
                                [](const auto& e) {
                                    return e.lost &&
                                           e.direction == TranscriptEntry::Direction::ToDevice;
                                }),
                  counters.requestsLost);
        EXPECT_EQ(counters.requestsHandled + counters.requestsLost,
                  static_cast<int>(messages.size()));
        if (scope == FaultScope::Recoverable) {
            EXPECT_EQ(lostKinds, std::set<RequestKind>{RequestKind::Write});
        } else {
            EXPECT_EQ(lostKinds.size(), 6u);
        }
    }
}

// A script places one fault on exactly one request: here a block write that
// follows a refused erase, so that a repeat shows the status it repeats. The
// request after it is answered as usual.
TEST(DeviceSimulatorScript, EachKindHitsTheOneRequestItIsGiven) {
    using Kind = Scripted::Kind;
    constexpr auto Later = std::chrono::hours(1);
    const Bytes data = block(1);
    const Bytes write = writeBlock(0x40000, data);
    const Bytes refused = status(Status::OutOfRange);
    struct Case {
        const char* name;
        Scripted scripted;
        std::vector<Bytes> now, later;  // the write's answers at once, and after a while
        bool written;
    };
    const std::vector<Case> cases = {
        {"as usual", {}, {Ack}, {}, true},
        {"lost on its way in", {Kind::LostInbound}, {}, {}, false},
        {"refused", {Kind::Refuse, 2}, {status(Status::CrcMismatch)}, {}, false},
        {"reply lost", {Kind::DropReply}, {}, {}, true},
        {"duplicated at once", {Kind::DuplicateNow}, {Ack, Ack}, {}, true},
        {"duplicated later", {Kind::DuplicateLate, 0, Later}, {Ack}, {Ack}, true},
        {"duplicated after the device's delay", {Kind::DuplicateLate}, {Ack}, {Ack}, true},
        {"previous repeated", {Kind::RepeatPrevious}, {refused, Ack}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine::VirtualClock clock;
        SimConfig config;
        config.virtualClock = &clock;
        config.wire.duplicateDelay = Later;
        config.script = [&](std::span<const std::uint8_t> m) {
            return Bytes(m.begin(), m.end()) == write ? c.scripted : Scripted{};
        };
        Rig rig(config);
        EXPECT_EQ(rig.send(beginUpdate()), std::vector<Bytes>{Ack});
        EXPECT_EQ(rig.send(erase(0xFF000, 0x2000)), std::vector<Bytes>{refused});
        const auto before = rig.received().size();
        EXPECT_EQ(rig.send(write), c.now);
        clock.runFor(2 * Later);
        const auto all = rig.received();
        EXPECT_EQ(std::vector<Bytes>(
                      all.begin() + static_cast<std::ptrdiff_t>(before + c.now.size()), all.end()),
                  c.later);
        const auto flash = rig.sim.flashCopy();
        EXPECT_EQ(Bytes(flash.begin() + 0x40000, flash.begin() + 0x40000 + 64),
                  c.written ? data : Bytes(64, 0xFF));
        EXPECT_EQ(rig.sim.counters().requestsLost, c.scripted.kind == Kind::LostInbound ? 1 : 0);
        EXPECT_EQ(rig.send(writeBlock(0x41000, data)), std::vector<Bytes>{Ack});
    }
}

// With erasing and programming that take time, a read that skips the queue is
// answered at once from the flash as it is then, ahead of the statuses still
// held back; a read in order waits behind them and sees all the work done.
TEST(DeviceSimulatorProgramming, AReadThatSkipsTheQueueSeesOnlyTheWorkDone) {
    constexpr auto Work = 10ms;
    const Bytes data = block(1);
    const auto reply = [](const Bytes& d) { return readReply(Model, d); };
    const Bytes old(64, 0x00), erased(64, 0xFF);
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "reads first" : "reads in order");
        engine::VirtualClock clock;
        SimConfig config;
        config.virtualClock = &clock;
        config.device.blockProgramTime = Work;
        config.device.eraseTime = Work;
        config.device.readsBypassQueue = bypass;
        Rig rig(config);
        rig.sim.setFlash(Bytes(DeviceSimulator::FlashSize, 0x00));
        const Bytes read = readRequest(0x40000, 64);
        rig.send(beginUpdate());
        rig.send(erase(0x40000, 0x1000));     // done after Work
        rig.send(writeBlock(0x40000, data));  // done after 2 Work
        rig.send(read);
        clock.runFor(Work * 3 / 2);
        rig.send(read);
        clock.runFor(Work);
        rig.send(read);
        clock.runFor(Work);
        const std::vector<Bytes> expected =
            bypass ? std::vector<Bytes>{Ack, reply(old), Ack, reply(erased), Ack, reply(data)}
                   : std::vector<Bytes>{Ack, Ack, Ack, reply(data), reply(data), reply(data)};
        EXPECT_EQ(rig.received(), expected);
        const auto flash = rig.sim.flashCopy();
        EXPECT_EQ(Bytes(flash.begin() + 0x40000, flash.begin() + 0x40000 + 64), data);
    }
}

// Orders messages in a set with a plain loop: GCC 12 at -O3 sees a bogus bound
// in the library's memcmp-based ordering of vectors (-Wstringop-overread).
struct ByteOrder {
    bool operator()(const Bytes& a, const Bytes& b) const {
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return a.size() < b.size();
    }
};

// The device chatters only in the listed kinds, each request still gets its
// one answer, and the host's answers to the chatter leave the device unmoved.
TEST(DeviceSimulatorChatter, OnlyListedKindsAndHostAnswersAreIgnored) {
    SimConfig config;
    config.wire.chatter = true;
    config.wire.chatterRate = 1.0;
    Rig rig(config);
    std::set<Bytes, ByteOrder> chatterKinds;
    for (auto k : AllChatterKinds) chatterKinds.insert(chatterMessage(k, Model));
    ASSERT_EQ(chatterKinds.size(), 6u);
    ASSERT_TRUE(chatterKinds.count({0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}));
    for (std::uint8_t command : {0x01, 0x03, 0x04, 0x05, 0x33})
        ASSERT_TRUE(chatterKinds.count({0xF0, 0x7D, 0x00, Model, command, 0xF7}));

    // The host's answers, as its dispatcher would give them.
    const std::vector<Bytes> hostAnswers = {Ack, status(1),
                                            host([](auto& c) { return c.sendIdentityReply(); })};

    std::set<Bytes, ByteOrder> seen;
    rig.send(beginUpdate());
    for (int i = 0; i < 120; ++i) {
        auto out = rig.send(writeBlock(0x40000, {0xFF}));
        ASSERT_EQ(out.size(), 2u);
        const auto answer = std::find(out.begin(), out.end(), Ack);
        ASSERT_NE(answer, out.end());
        out.erase(answer);
        ASSERT_TRUE(chatterKinds.count(out[0])) << "unexpected device message";
        seen.insert(out[0]);
        for (const auto& a : hostAnswers) EXPECT_TRUE(rig.send(a).empty());
    }
    EXPECT_EQ(seen, chatterKinds);
    EXPECT_TRUE(rig.sim.updating());
    EXPECT_EQ(rig.sim.counters().errorReplies, 0);
}

// A host that answers chatter straight from the device's send call (on the same
// thread) must neither deadlock nor reorder the device's messages.
TEST(DeviceSimulatorChatter, SenderMayAnswerBackIntoTheDevice) {
    SimConfig config;
    config.wire.chatter = true;
    config.wire.chatterRate = 1.0;
    DeviceSimulator sim(config);
    std::vector<Bytes> got;
    sim.setSender([&](Bytes m) {
        got.push_back(m);
        if (m[1] == 0x7D && m[4] != 0x00) sim.receive(status(Status::Ok));
        if (m[1] == 0x7E && m[4] == 0x01) sim.receive(identityRequest());  // asks back
    });
    for (int i = 0; i < 50; ++i) sim.receive(readRequest(0x22FFC, 4));
    EXPECT_TRUE(sim.waitIdle(std::chrono::seconds(5)));
    const auto counters = sim.counters();
    EXPECT_EQ(got.size(),
              static_cast<std::size_t>(counters.requestsHandled + counters.chatterSent));
}

}  // namespace
}  // namespace q4m::sim::test
