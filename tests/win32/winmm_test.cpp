// The WinMM backend on what a machine without MIDI devices can run (Wine has
// none): device counts and refusals through the ports; the buffer lending
// and the sends against a fake driver; and the timer's promises: ticks come,
// and none runs after a kill has returned.
#include <gtest/gtest.h>
// windows.h first: the other header needs its types.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "midi/in_port.h"
#include "midi/out_port.h"
#include "midi/poll_timer.h"
#include "midi/winmm/winmm_input.h"
#include "midi/winmm/winmm_service.h"
#include "midi/winmm/winmm_timer.h"
#include "tests/win32/fake_winmm_driver.h"

namespace q4m::midi {
namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WinMmMidi, PortsSeeTheSystemsDevicesAndAnIndexBeyondThemIsRefused) {
    WinMmMidiService service;
    MidiInPort in(service);
    MidiOutPort out(service, 1s, 1s);
    EXPECT_EQ(in.deviceCount(), static_cast<int>(midiInGetNumDevs()));
    EXPECT_EQ(out.deviceCount(), static_cast<int>(midiOutGetNumDevs()));

    const int missingIn = in.deviceCount(), missingOut = out.deviceCount();
    char name[MidiInPort::NameCapacity] = "unchanged";
    in.deviceName(missingIn, name);
    EXPECT_STREQ(name, "");
    in.setDeviceIndex(missingIn);
    EXPECT_EQ(in.start(), MidiResult::NoDevice);
    EXPECT_FALSE(in.isStarted());
    EXPECT_EQ(out.open(missingOut), MidiResult::NoDevice);
    EXPECT_FALSE(out.isOpen());
    EXPECT_FALSE(out.lastError().empty()) << "WinMM's own text";
    const std::uint8_t identity[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    EXPECT_EQ(out.send(identity), MidiResult::NotOpen);
}

using test::Bytes;
using test::FakeWinMm;

Bytes sysex(std::size_t payload, std::uint8_t fill) {
    Bytes bytes(payload + 2, fill);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

std::vector<Bytes> drain(MidiInPort& port) {
    std::vector<Bytes> entries;
    for (auto m = port.frontMessage(); !m.empty(); m = port.frontMessage()) {
        entries.emplace_back(m.begin(), m.end());
        port.popMessage();
    }
    return entries;
}

Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The device answers while the callback still has the buffer it was handed
// (the driver drops whatever finds no buffer lent): every message must still
// arrive whole.
TEST(WinMmLending, ADeviceThatAnswersAtOnceLosesNothing) {
    constexpr std::size_t Buffer = winmm::WinMmInput::ReceiveBufferSize;
    const Bytes reply = sysex(10, 0x11), next = sysex(12, 0x22), block = sysex(4700, 0x33);
    const Bytes longer = sysex(Buffer * 2 + 500, 0x44);
    const Bytes head(longer.begin(), longer.begin() + Buffer + 100);
    const Bytes rest(longer.begin() + Buffer + 100, longer.end());
    struct Case {
        const char* what;
        std::vector<Bytes> blocks;  // the first now, each next one as a buffer is lent again
        std::vector<Bytes> expected;
        std::uint64_t dropped = 0;
    } cases[] = {
        {"one reply in flight", {reply, next}, {reply, next}},
        {"two messages back to back", {reply, joined(next, block)}, {reply, next, block}},
        {"a message longer than one buffer", {longer, reply}, {longer, reply}},
        {"a longer message still coming in", {head, rest, reply}, {longer, reply}},
        // An empty block: the driver hands the buffer back broken off.
        {"a message the driver broke off", {{0xF0, 0x01, 0x02}, {}, reply}, {reply}, 1},
    };
    FakeWinMm& fake = FakeWinMm::instance();
    WinMmMidiService service(FakeWinMm::driver());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t droppedBefore = fake.droppedBytes();
        MidiInPort port(service);
        ASSERT_TRUE(port.start().ok());
        fake.play(c.blocks);
        ASSERT_TRUE(fake.settle());
        EXPECT_EQ(drain(port), c.expected);
        EXPECT_EQ(fake.droppedBytes(), droppedBefore);
        EXPECT_EQ(fake.unplayedBlocks(), 0u);
        EXPECT_EQ(port.droppedMessages(), c.dropped);
        port.stop();
        EXPECT_FALSE(fake.inOpenNow());
    }
}

// Stopping while the device keeps answering: no callback lends a buffer
// again behind the reset's back, so every buffer comes back, the device
// closes, and nothing the driver may still hold is freed.
TEST(WinMmLending, StopWhileTheDeviceKeepsAnsweringGetsEveryBufferBack) {
    FakeWinMm& fake = FakeWinMm::instance();
    WinMmMidiService service(FakeWinMm::driver());
    MidiInPort port(service);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::size_t droppedBefore = fake.droppedBytes();
        ASSERT_TRUE(port.start().ok());
        fake.play(std::vector<Bytes>(100000, sysex(3, 0x55)));
        ASSERT_TRUE(waitFor([&] { return !port.frontMessage().empty(); }));
        port.stop();
        EXPECT_FALSE(fake.inOpenNow());
        EXPECT_EQ(fake.lentBuffers(), 0u);
        EXPECT_EQ(fake.droppedBytes(), droppedBefore);
        drain(port);
    }
}

// A driver that never gives a header back, even after a reset, must not be
// left reading bytes the caller reuses: the output sends a copy it owns,
// gives that copy up, and sends nothing more.
TEST(WinMmSend, AHeaderTheDriverKeepsIsGivenUpAndTheOutputSendsNoMore) {
    FakeWinMm& fake = FakeWinMm::instance();
    WinMmMidiService service(FakeWinMm::driver());
    MidiOutPort port(service, 50ms, 10ms);
    ASSERT_TRUE(port.open(0).ok());
    Bytes message = sysex(8, 0x11);
    EXPECT_TRUE(port.send(message).ok());
    EXPECT_EQ(fake.sent(), std::vector<Bytes>{message});
    fake.setKeep(true);
    EXPECT_EQ(port.send(message), MidiResult::Stuck);
    std::fill(message.begin(), message.end(), 0);  // the caller's bytes are free to reuse
    fake.setKeep(false);
    EXPECT_EQ(port.send(message), MidiResult::Stuck)
        << "an output whose buffer the driver kept sends nothing more";
    EXPECT_EQ(fake.sent().size(), 1u);
}

TEST(WinMmTimer, APeriodicEventTicksUntilStopped) {
    WinMmTimerService service;
    TimerCaps caps;
    ASSERT_TRUE(service.getDevCaps(caps).ok());
    EXPECT_GE(caps.periodMin, 1u);
    std::atomic<int> ticks{0};
    CDxMTimer timer(service);
    ASSERT_NE(timer.start(
                  1,
                  [](std::uint32_t, std::uint32_t, std::uintptr_t user, std::uintptr_t,
                     std::uintptr_t) { ++*reinterpret_cast<std::atomic<int>*>(user); },
                  reinterpret_cast<std::uintptr_t>(&ticks)),
              0u);
    EXPECT_TRUE(waitFor([&] { return ticks.load() >= 20; }));
    timer.stop();
    const int after = ticks.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), after);
}

// A callback long enough that a kill nearly always lands while one runs.
struct SlowTicks {
    std::atomic<bool> inside{false};
    std::atomic<int> count{0};
    static void tick(std::uint32_t, std::uint32_t, std::uintptr_t user, std::uintptr_t,
                     std::uintptr_t) {
        auto* self = reinterpret_cast<SlowTicks*>(user);
        self->inside = true;
        std::this_thread::sleep_for(2ms);
        ++self->count;
        self->inside = false;
    }
};

TEST(WinMmTimer, NoCallbackRunsOnceKillHasReturned) {
    WinMmTimerService service;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        SlowTicks ticks;
        const std::uint32_t id =
            service.setEvent(1, 1, &SlowTicks::tick, reinterpret_cast<std::uintptr_t>(&ticks));
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(waitFor([&] { return ticks.inside.load(); }));
        ASSERT_TRUE(service.killEvent(id).ok());
        EXPECT_FALSE(ticks.inside.load());
        const int count = ticks.count.load();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(ticks.count.load(), count);
    }
    EXPECT_EQ(service.killEvent(12345), MidiResult::NotOpen);
}

TEST(WinMmTimer, AnEventMayKillItselfFromItsCallback) {
    struct Self {
        WinMmTimerService* service;
        std::atomic<std::uint32_t> id{0};
        std::atomic<int> count{0};
        std::atomic<bool> killed{false};
    } self;
    WinMmTimerService service;
    self.service = &service;
    self.id = service.setEvent(
        1, 1,
        [](std::uint32_t id, std::uint32_t, std::uintptr_t user, std::uintptr_t, std::uintptr_t) {
            auto* s = reinterpret_cast<Self*>(user);
            ++s->count;
            if (s->count.load() == 3 && s->service->killEvent(id).ok()) s->killed = true;
        },
        reinterpret_cast<std::uintptr_t>(&self));
    ASSERT_NE(self.id.load(), 0u);
    ASSERT_TRUE(waitFor([&] { return self.killed.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(self.count.load(), 3);
}

}  // namespace
}  // namespace q4m::midi
