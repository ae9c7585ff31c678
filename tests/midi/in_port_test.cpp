#include "midi/in_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "midi/virtual/virtual_service.h"
#include "tests/midi/impatient_device_service.h"
#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using test::Bytes;
using test::eventually;
using test::sysex;

// The virtual service with steps that can be made to fail, for the paths a
// well-behaved virtual device never takes.
class FailingService : public VirtualMidiService {
  public:
    std::atomic<bool> failStart{false};
    std::atomic<bool> failClose{false};
    std::atomic<bool> failStop{false};
    MmResult inStop(MidiHandle handle) override {
        return failStop ? MmError : VirtualMidiService::inStop(handle);
    }
    MmResult inStart(MidiHandle handle) override {
        return failStart ? MmError : VirtualMidiService::inStart(handle);
    }
    MmResult inClose(MidiHandle handle) override {
        return failClose ? MmError : VirtualMidiService::inClose(handle);
    }
};

class InPortTest : public ::testing::Test {
  protected:
    InPortTest() {
        service.addInputDevice("In A");
        service.addInputDevice("In B");
    }
    void send(int device, const Bytes& bytes) {
        service.sendToHost(device, bytes);
        service.flushInput(device);
    }
    std::vector<Bytes> drain() {
        std::vector<Bytes> entries;
        for (auto m = port.frontMessage(); !m.empty(); m = port.frontMessage()) {
            entries.emplace_back(m.begin(), m.end());
            port.popMessage();
        }
        return entries;
    }
    bool deviceFree(int device) {
        MidiHandle probe = nullptr;
        if (service.inOpen(&probe, device, &MidiInPort::onMidiInput, 0) != MmOk) return false;
        service.inClose(probe);
        return true;
    }
    FailingService service;
    MidiInPort port{service};
};

TEST_F(InPortTest, EachReturnedBufferBecomesOneEntryWithItsCount) {
    EXPECT_TRUE(port.frontMessage().empty());
    port.popMessage();  // harmless on an empty queue
    ASSERT_EQ(port.start(), 1);

    const Bytes first = sysex(5, 0x10);
    const Bytes second = sysex(40, 0x20);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    send(0, both);
    EXPECT_EQ(drain(), (std::vector<Bytes>{first, second}));
}

TEST_F(InPortTest, MessageLongerThanTheBufferArrivesWhole) {
    ASSERT_EQ(port.start(), 1);
    Bytes message = sysex(MidiInPort::ReceiveBufferSize + 98, 0x33);
    send(0, message);
    EXPECT_EQ(drain(), (std::vector<Bytes>{message}));
    EXPECT_EQ(port.droppedMessages(), 0u);
}

// Only whole messages are queued: a message cut short, or longer than the
// port keeps, is counted and left out, and the next one arrives unharmed.
TEST_F(InPortTest, CutAndOverlongMessagesAreCountedNotQueued) {
    const Bytes next = sysex(3, 0x0D);
    const Bytes longest = sysex(MidiInPort::MaxMessageSize - 2, 0x22);
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<Bytes> expected;
        std::uint64_t dropped;
    } cases[] = {
        {"a new message before the last one ended", {0xF0, 0x01, 0x02}, {next}, 1},
        {"the end of a message whose start was lost", {0x05, 0x06, 0xF7}, {next}, 1},
        {"longer than the port keeps", sysex(MidiInPort::MaxMessageSize - 1, 0x11), {next}, 1},
        {"as long as the port keeps", longest, {longest, next}, 0},
    };
    ASSERT_EQ(port.start(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = port.droppedMessages();
        Bytes bytes = c.bytes;
        bytes.insert(bytes.end(), next.begin(), next.end());
        send(0, bytes);
        EXPECT_EQ(drain(), c.expected);
        EXPECT_EQ(port.droppedMessages() - before, c.dropped);
    }
}

// Why a start failed reaches the caller in the platform's own words; a start
// that works forgets it.
TEST_F(InPortTest, FailedStartKeepsThePlatformsReason) {
    MidiHandle other = nullptr;
    ASSERT_EQ(service.inOpen(&other, 1, &MidiInPort::onMidiInput, 0), MmOk);  // someone else's
    struct Case {
        const char* what;
        int index;
        bool refuseOpen;
        bool failStart;
        MmResult result;
    } cases[] = {
        {"open refused", 0, true, false, MmError},
        {"in use", 1, false, false, MmAllocated},
        {"not there", 7, false, false, MmBadDeviceId},
        {"start refused after the open", 0, false, true, MmError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.setRefuseOpen(true, 0, c.refuseOpen);
        service.failStart = c.failStart;
        port.setDeviceIndex(c.index);
        EXPECT_EQ(port.start(), 0);
        EXPECT_EQ(port.lastError(), service.errorText(c.result));
        EXPECT_FALSE(port.lastError().empty());
    }
    service.setRefuseOpen(true, 0, false);
    service.failStart = false;
    port.setDeviceIndex(0);
    ASSERT_EQ(port.start(), 1);
    EXPECT_EQ(port.lastError(), "");
    port.stop();
    service.inClose(other);
}

TEST_F(InPortTest, StartOnAStartedPortKeepsItsDevice) {
    port.setDeviceIndex(0);
    ASSERT_EQ(port.start(), 1);
    port.setDeviceIndex(1);
    EXPECT_EQ(port.start(), 1);
    EXPECT_TRUE(port.isStarted());
    EXPECT_TRUE(deviceFree(1));
    EXPECT_FALSE(deviceFree(0));
    send(0, sysex(1, 0x01));
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(InPortTest, StopKeepsTheQueueAndTheResetBufferMakesNoEntry) {
    port.stop();  // never started: nothing happens
    ASSERT_EQ(port.start(), 1);
    const Bytes before = sysex(3, 0x0A);
    send(0, before);
    port.stop();  // the reset hands the buffer back empty
    port.stop();
    EXPECT_FALSE(port.isStarted());
    EXPECT_TRUE(deviceFree(0));
    send(0, sysex(3, 0x0B));  // the device is closed: dropped

    ASSERT_EQ(port.start(), 1);
    const Bytes after = sysex(3, 0x0C);
    send(0, after);
    EXPECT_EQ(drain(), (std::vector<Bytes>{before, after}));
}

// A failed start leaves nothing behind: no device held (another start can
// open it) and, under AddressSanitizer, no memory.
TEST_F(InPortTest, FailedStartGivesBackWhatItTook) {
    struct Case {
        const char* what;
        bool refuseOpen;
        bool failStart;
    } cases[] = {{"open refused", true, false}, {"start refused after open", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.setRefuseOpen(true, 0, c.refuseOpen);
        service.failStart = c.failStart;
        EXPECT_EQ(port.start(), 0);
        EXPECT_FALSE(port.isStarted());
        service.setRefuseOpen(true, 0, false);
        service.failStart = false;
        EXPECT_TRUE(deviceFree(0));
        EXPECT_EQ(port.start(), 1);
        port.stop();
    }
}

TEST_F(InPortTest, RefusedCloseKeepsTheDeviceUntilALaterStop) {
    ASSERT_EQ(port.start(), 1);
    service.failClose = true;
    port.stop();
    EXPECT_FALSE(port.isStarted());
    EXPECT_FALSE(deviceFree(0)) << "the platform still has the device";
    service.failClose = false;
    port.stop();
    EXPECT_TRUE(deviceFree(0));
    EXPECT_EQ(port.start(), 1);
}

// A port the platform would not let go of is destroyed: the platform keeps
// calling back with what the port lent it, which must still be there.
TEST_F(InPortTest, APortWhoseCloseFailedLeavesTheCallbackNothingFreed) {
    std::unique_ptr<MidiInPort> owned;
    {
        [[maybe_unused]] test::LeakAllowed allowed;  // given up on purpose
        owned = std::make_unique<MidiInPort>(service);
        ASSERT_EQ(owned->start(), 1);
    }
    service.failStop = true;
    owned.reset();
    send(0, sysex(20, 0x01));  // AddressSanitizer reports a callback into freed memory
    service.failStop = false;
}

TEST_F(InPortTest, DestructionReleasesQueuedEntries) {
    auto owned = std::make_unique<MidiInPort>(service);
    ASSERT_EQ(owned->start(), 1);
    for (int i = 0; i < 3; ++i) {
        service.sendToHost(0, sysex(100, static_cast<std::uint8_t>(i)));
    }
    service.flushInput(0);
    owned.reset();  // AddressSanitizer reports any entry left behind
    EXPECT_TRUE(deviceFree(0));
}

TEST(InPortNameTest, NamelessDeviceGivesAnEmptyName) {
    VirtualMidiService service;
    service.addInputDevice("Q4m In");
    service.addInputDevice("ghost");
    service.setNameless(true, 1, true);
    MidiInPort port(service);
    EXPECT_EQ(port.deviceCount(), 2);
    char name[MidiInPort::NameCapacity] = "stale";
    port.deviceName(0, name);
    EXPECT_STREQ(name, "Q4m In");
    port.deviceName(1, name);
    EXPECT_STREQ(name, "");
}

// The service's input thread fills the queue while a consumer thread, like
// the reply dispatcher, takes entries: all arrive whole and in order.
TEST_F(InPortTest, ProducerAndConsumerOnTwoThreads) {
    ASSERT_EQ(port.start(), 1);
    constexpr int Count = 2000;
    auto messageFor = [](int i) {
        Bytes m = sysex(1 + i % 50, static_cast<std::uint8_t>(i % 0x80));
        m[1] = static_cast<std::uint8_t>(i / 0x80);
        return m;
    };
    std::atomic<int> taken{0};
    std::atomic<bool> giveUp{false};
    std::thread consumer([&] {
        while (taken < Count && !giveUp) {
            auto m = port.frontMessage();
            if (m.empty()) {
                std::this_thread::yield();
                continue;
            }
            const Bytes expected = messageFor(taken);
            EXPECT_TRUE(std::equal(m.begin(), m.end(), expected.begin(), expected.end()))
                << "entry " << taken.load();
            port.popMessage();
            ++taken;
        }
    });
    for (int i = 0; i < Count; ++i) service.sendToHost(0, messageFor(i));
    const bool allTaken = eventually([&] { return taken == Count; });
    giveUp = true;
    consumer.join();
    EXPECT_TRUE(allTaken) << taken.load() << " of " << Count;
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
TEST(InPortLendingTest, ADeviceThatAnswersAtOnceLosesNothing) {
    const Bytes reply = sysex(10, 0x11), next = sysex(12, 0x22), block = sysex(4700, 0x33);
    const Bytes longer = sysex(MidiInPort::ReceiveBufferSize * 2 + 500, 0x44);
    const Bytes head(longer.begin(), longer.begin() + MidiInPort::ReceiveBufferSize + 100);
    const Bytes rest(longer.begin() + MidiInPort::ReceiveBufferSize + 100, longer.end());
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ImpatientDeviceService service;
        MidiInPort port(service);
        ASSERT_EQ(port.start(), 1);
        service.play(c.blocks);
        ASSERT_TRUE(service.settle());
        EXPECT_EQ(drain(port), c.expected);
        EXPECT_EQ(service.droppedBytes(), 0u);
        EXPECT_EQ(service.unplayedBlocks(), 0u);
        EXPECT_EQ(port.droppedMessages(), c.dropped);
        port.stop();
        EXPECT_FALSE(service.open());
    }
}

// Stopping while the device keeps answering: no callback lends a buffer
// again behind the reset's back, so every buffer comes back, the device
// closes, and nothing the platform may still hold is freed.
TEST(InPortLendingTest, StopWhileTheDeviceKeepsAnsweringGetsEveryBufferBack) {
    test::ImpatientDeviceService service;
    MidiInPort port(service);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(port.start(), 1);
        service.play(std::vector<Bytes>(100000, sysex(3, 0x55)));
        ASSERT_TRUE(eventually([&] { return !port.frontMessage().empty(); }));
        port.stop();
        EXPECT_FALSE(service.open());
        EXPECT_EQ(service.lentBuffers(), 0u);
        EXPECT_EQ(service.droppedBytes(), 0u);
        drain(port);
    }
}

}  // namespace
}  // namespace q4m::midi
